#include "velm/catalogue_reader.h"

#include "velm/json_limits.h"

#include <istream>
#include <string>
#include <vector>

namespace tavrik::catalogue_reader {

namespace {

using nlohmann::json;

class Reader {
public:
    Reader(const Row& onItem, const Row& onVendor, BodyStream* stream = nullptr)
        : onItem_(onItem)
        , onVendor_(onVendor)
        , stream_(stream) {}

    // The answer was of the plain good form and every element went out.
    bool done() const { return !irregular_ && statusOk_ && itemsSeen_; }

    // nlohmann's SAX events; false stops the parse.
    bool null() { return value(json()); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
    bool string(json::string_t& v) { return value(json(std::move(v))); }
    bool binary(json::binary_t&) { return refuse(); }

    bool key(json::string_t& k) {
        key_ = std::move(k);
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
        case Where::vendors:
            element_ = json::object();
            build_.push_back(&element_);
            return open(Where::element);
        default:
            return open(Where::skipped);
        }
    }

    bool end_object() {
        --depth_;
        if (!build_.empty()) {
            build_.pop_back();
            if (!build_.empty()) return true;
            stack_.pop_back();
            if (stream_) stream_->letGo();
            (where() == Where::items ? onItem_ : onVendor_)(element_);
            element_ = json();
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
    enum class Where { outside, envelope, data, items, vendors, element, skipped };

    Where where() const { return stack_.empty() ? Where::outside : stack_.back(); }

    bool open(Where w) {
        stack_.push_back(w);
        return true;
    }

    bool refuse() {
        irregular_ = true;
        return false;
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
        default:
            return true;
        }
    }

    const Row& onItem_;
    const Row& onVendor_;
    BodyStream* stream_;
    std::vector<Where> stack_;
    std::vector<json*> build_; // the containers of the element being built, innermost last
    json element_;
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

bool read(std::string_view text, const Row& onItem, const Row& onVendor) {
    Reader reader(onItem, onVendor);
    const bool parsed = json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    return parsed && reader.done();
}

bool read(BodyStream& answer, const Row& onItem, const Row& onVendor) {
    Reader reader(onItem, onVendor, &answer);
    std::istream in(&answer);
    const bool parsed = json::sax_parse(in, &reader, json::input_format_t::json, true, false);
    return parsed && reader.done();
}

} // namespace tavrik::catalogue_reader
