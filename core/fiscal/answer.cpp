#include "fiscal/answer.h"

#include "base/text.h"

namespace tavrik {

std::string Answer::text() const {
    return trim(cp1251Decode(data));
}

bool Answer::bit(std::size_t byteIndex, unsigned bitIndex) const {
    if (byteIndex >= status.size() || bitIndex > 7) return false;
    return (status[byteIndex] >> bitIndex) & 1U;
}

void ByteCollector::restart() {
    buffer_.clear();
    started_ = false;
    result_ = Result::pending;
    skipped_ = 0;
    passedOver_.clear();
}

std::size_t ByteCollector::feed(const std::uint8_t* bytes, std::size_t size) {
    std::size_t syns = 0;
    for (std::size_t i = 0; i < size && result_ == Result::pending; ++i) {
        const std::uint8_t b = bytes[i];
        if (started_) {
            if (buffer_.size() >= maxAnswer) {
                result_ = Result::overflow;
                break;
            }
            buffer_.push_back(b);
            if (b == ctl::eot) {
                if (filter_ && filter_(buffer_)) {
                    if (passedOver_.size() < 16) passedOver_.push_back(buffer_);
                    buffer_.clear();
                    started_ = false;
                } else {
                    result_ = Result::answer;
                }
            }
        } else if (b == ctl::syn) {
            ++syns;
        } else if (b == ctl::nak) {
            result_ = Result::nak;
        } else if (b == ctl::soh) {
            started_ = true;
            buffer_.push_back(b);
        } else {
            ++skipped_;
        }
    }
    return syns;
}

} // namespace tavrik
