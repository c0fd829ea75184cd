#include "velm/catalogue_reader.h"

#include "velm/json_limits.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::catalogue_reader {

namespace {

using master_check::ItemFields;
using nlohmann::json;

// The bytes of an answer as they arrive, one after the other, for the parser: each part of the transfer
// read where it lies. The default one is the end.
class Bytes {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Bytes() = default;
    explicit Bytes(BodyStream& stream)
        : stream_(&stream) {
        _next();
    }
    reference operator*() const { return *at_; }
    Bytes& operator++() {
        if (++at_ == end_) _next();
        return *this;
    }
    bool operator==(const Bytes& other) const { return at_ == other.at_; }

private:
    void _next() {
        const std::string_view part = stream_->next();
        at_ = part.empty() ? nullptr : part.data();
        end_ = part.empty() ? nullptr : part.data() + part.size();
    }

    BodyStream* stream_ = nullptr;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
};

class Reader {
public:
    Reader(const ItemRow& onItem, const Row& onVendor, BodyStream* stream = nullptr)
        : onItem_(onItem)
        , onVendor_(onVendor)
        , stream_(stream) {}

    // The answer was of the plain good form and every element went out.
    bool done() const { return !irregular_ && statusOk_ && itemsSeen_; }

    // nlohmann's SAX events; false stops the parse.
    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(json::number_integer_t v) { return scalar(v); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
    bool string(json::string_t& v) {
        if (inItem()) {
            if (field_) fields_.setText(*field_, v);
            return true;
        }
        return value(json(std::move(v)));
    }
    bool binary(json::binary_t&) { return refuse(); }

    bool key(json::string_t& k) {
        if (inItem()) {
            // The items of a catalogue name their fields in one order: the key at this place in the
            // item before is tried first.
            const std::size_t at = keyPlace_++;
            if (at < lastOrder_.size() && lastOrder_[at] && k == ItemFields::nameOf(*lastOrder_[at])) {
                field_ = lastOrder_[at];
            } else {
                field_ = ItemFields::keyOf(k);
                if (at < lastOrder_.size()) lastOrder_[at] = field_;
            }
        } else {
            key_.swap(k);
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        if (!build_.empty()) {
            build_.push_back(&place(json::object()));
            return true;
        }
        switch (where()) {
        case Where::outside:
            return open(Where::envelope);
        case Where::envelope:
            if (key_ == "data") {
                if (dataSeen_) return refuse();
                dataSeen_ = true;
                return open(Where::data);
            }
            if (key_ == "status" && !status()) return false;
            return open(Where::skipped);
        case Where::data:
            if (key_ == "items" || key_ == "vendors") return refuse();
            return open(Where::skipped);
        case Where::items:
            fields_.clear();
            keyPlace_ = 0;
            return open(Where::item);
        case Where::vendors:
            element_ = json::object();
            build_.push_back(&element_);
            return open(Where::element);
        case Where::item:
            return structure(json::object());
        default:
            return open(Where::skipped);
        }
    }

    bool end_object() {
        --depth_;
        if (!build_.empty()) {
            build_.pop_back();
            // The end of a field's value, or of a supplier.
            if (!build_.empty() || where() == Where::item) return true;
            stack_.pop_back();
            if (stream_) stream_->letGo();
            onVendor_(element_);
            element_ = json();
            return true;
        }
        if (where() == Where::item) {
            stack_.pop_back();
            if (stream_) stream_->letGo();
            onItem_(fields_);
            return true;
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (!deeper()) return false;
        if (!build_.empty()) {
            build_.push_back(&place(json::array()));
            return true;
        }
        switch (where()) {
        case Where::outside:
            return refuse();
        case Where::envelope:
            if (key_ == "data") return refuse();
            if (key_ == "status" && !status()) return false;
            return open(Where::skipped);
        case Where::data:
            if (key_ == "items") {
                if (itemsSeen_) return refuse();
                itemsSeen_ = true;
                return open(Where::items);
            }
            if (key_ == "vendors") {
                if (vendorsSeen_) return refuse();
                vendorsSeen_ = true;
                return open(Where::vendors);
            }
            return open(Where::skipped);
        case Where::items:
        case Where::vendors:
            return refuse();
        case Where::item:
            return structure(json::array());
        default:
            return open(Where::skipped);
        }
    }

    bool end_array() {
        --depth_;
        if (!build_.empty()) {
            build_.pop_back();
            return true;
        }
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return refuse(); }

private:
    enum class Where { outside, envelope, data, items, vendors, item, element, skipped };

    Where where() const { return stack_.empty() ? Where::outside : stack_.back(); }

    // Right inside an item: a key or a value of one of its fields.
    bool inItem() const { return build_.empty() && where() == Where::item; }

    // A value that is no text nor structure; straight into its field right inside an item.
    template <class T> bool scalar(T v) {
        if (!inItem()) return value(json(v));
        if (field_) fields_.place(*field_) = v;
        return true;
    }

    bool open(Where w) {
        stack_.push_back(w);
        return true;
    }

    bool refuse() {
        irregular_ = true;
        return false;
    }

    // An object or a list as a value in an item: built whole when it is the value of a field that is
    // kept (to be refused with it as it stands), passed over otherwise.
    bool structure(json empty) {
        if (!field_) return open(Where::skipped);
        json& value = fields_.place(*field_);
        value = std::move(empty);
        build_.push_back(&value);
        return true;
    }

    bool deeper() {
        // The same levels json_limits counts in the text; the answer was checked against them already.
        return ++depth_ <= json_limits::kMaxDepth || refuse();
    }

    // The value of "status" in the envelope: once only, and "ok" for a good answer.
    bool status(const json* v = nullptr) {
        if (statusSeen_) return refuse();
        statusSeen_ = true;
        statusOk_ = v && v->is_string() && v->get_ref<const std::string&>() == "ok";
        return true;
    }

    // Puts v into the element being built, where the parser is; the place it took.
    json& place(json v) {
        json& parent = *build_.back();
        if (parent.is_object()) return parent[key_] = std::move(v);
        parent.push_back(std::move(v));
        return parent.back();
    }

    bool value(json v) {
        if (!build_.empty()) {
            place(std::move(v));
            return true;
        }
        switch (where()) {
        case Where::outside:
            return refuse();
        case Where::envelope:
            if (key_ == "status") return status(&v);
            if (key_ == "data") return refuse();
            return true;
        case Where::data:
            if (key_ == "items") return refuse();
            if (key_ == "vendors") {
                if (vendorsSeen_ || !v.is_null()) return refuse();
                vendorsSeen_ = true;
            }
            return true;
        case Where::items:
        case Where::vendors:
            return refuse();
        case Where::item:
            if (field_) fields_.place(*field_) = std::move(v);
            return true;
        default:
            return true;
        }
    }

    const ItemRow& onItem_;
    const Row& onVendor_;
    BodyStream* stream_;
    std::vector<Where> stack_;
    std::vector<json*> build_;             // the containers of the value being built, innermost last
    json element_;                         // the supplier being built
    ItemFields fields_;                    // the item being read
    std::optional<ItemFields::Key> field_; // the field the item's last key names
    std::size_t keyPlace_ = 0;             // of the item's next key
    std::array<std::optional<ItemFields::Key>, 16> lastOrder_{}; // the fields of the item before by place
    std::string key_;
    int depth_ = 0;
    bool irregular_ = false;
    bool statusSeen_ = false;
    bool statusOk_ = false;
    bool dataSeen_ = false;
    bool itemsSeen_ = false;
    bool vendorsSeen_ = false;
};

} // namespace

bool read(std::string_view text, const ItemRow& onItem, const Row& onVendor) {
    Reader reader(onItem, onVendor);
    const bool parsed = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    return parsed && reader.done();
}

bool read(BodyStream& answer, const ItemRow& onItem, const Row& onVendor) {
    Reader reader(onItem, onVendor, &answer);
    const bool parsed =
        json::sax_parse(Bytes(answer), Bytes(), &reader, json::input_format_t::json, true, false);
    return parsed && reader.done();
}

} // namespace tavrik::catalogue_reader
