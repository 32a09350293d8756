/*
 * Turns the text of a request body into fields that handlers read with type and range checks, and
 * builds the HTTP answers for errors and results. Reading first tries a small scanner that fills a
 * fixed array; if it gives up, the JSON library parses the same text into a document. Lookups then
 * go to whichever of the two forms is in use. Problems are not thrown: the first one is kept as
 * the body's error, and later typed reads yield nothing. A handler therefore makes its reads and
 * then checks ok() before it acts on them.
 */
#include "gateway/http/ApiBody.h"
#include "gateway/JsonText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace gateway {
namespace {

using nlohmann::json;

// Reads the plainest bodies, an object of printable ASCII strings, whole
// numbers, booleans and nulls, straight into a body's flat fields: the
// JSON library's parser costs a few microseconds when its code is out of
// the cache, which is how it finds a move after an idle spell. Anything
// else (an escape, a fraction, nesting, other bytes, too many fields) gives
// up; the body is then parsed as a document, which also says what is wrong.
class FlatScanner {
public:
    // Keeps a view of the text and references to the body's own array and count, so all three must
    // outlive the scan. The count must be 0 on entry, since Add appends after it.
    FlatScanner(std::string_view text, std::array<Body::FlatField, Body::kMaxFlatFields>& fields,
                size_t& count)
        : text_(text), fields_(fields), count_(count) {}

    // A false result means only that this scanner gives up, not that the text is bad JSON. Fields
    // added before that point stay in the array, so the caller must reset the count.
    bool Scan() {
        SkipSpace();
        if (!Take('{')) return false;
        SkipSpace();
        if (!Take('}')) {
            do {
                // After a comma a key has to follow: {"a":1,} fails here in String, and the
                // library then judges it.
                SkipSpace();
                std::string key;
                if (!String(key)) return false;
                SkipSpace();
                if (!Take(':')) return false;
                SkipSpace();
                json value;
                if (!Value(value) || !Add(std::move(key), std::move(value))) return false;
                SkipSpace();
            } while (Take(','));
            if (!Take('}')) return false;
        }
        SkipSpace();
        // Text left over after the closing brace makes the scan fail.
        return at_ == text_.size();
    }

private:
    bool Take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool String(std::string& out) {
        if (!Take('"')) return false;
        const size_t start = at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            // Plain char may be signed, so without the cast a byte of 0x80 or above could compare
            // as negative instead of failing the upper limit.
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte < 0x20 || byte > 0x7E || byte == '\\') return false;
            ++at_;
        }
        if (at_ == text_.size()) return false;
        out.assign(text_.substr(start, at_ - start));
        ++at_;
        return true;
    }
    bool Word(std::string_view word) {
        // A text that ends early gives a shorter piece, which compares unequal. What follows the
        // word is not looked at here: "truex" passes, then fails in Scan, where a comma or brace
        // is due.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    // As the library holds them: unsigned unless negative.
    bool Number(json& out) {
        const bool negative = Take('-');
        const size_t start = at_;
        uint64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            // A long run of digits may wrap, which is defined for unsigned values; the digit count
            // below then rejects it.
            value = value * 10 + static_cast<uint64_t>(text_[at_] - '0');
            ++at_;
        }
        const size_t digits = at_ - start;
        // Up to 18 digits cannot overflow; a leading zero, a fraction or an
        // exponent is the library's to judge.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
            return false;
        // The text -5 becomes a signed -5 and 5 an unsigned 5. With 18 digits at most, the cast to
        // int64_t always fits.
        out = negative ? json(-static_cast<int64_t>(value)) : json(value);
        return true;
    }
    bool Value(json& out) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
        case '"': {
            std::string text;
            if (!String(text)) return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return Word("true");
        case 'f':
            out = false;
            return Word("false");
        case 'n':
            out = nullptr;
            return Word("null");
        default:
            return Number(out);
        }
    }
    // A repeated key overwrites its value and takes no new slot, so it succeeds even when the
    // array is full. Only a new key beyond the capacity makes the scan give up.
    bool Add(std::string key, json value) {
        for (size_t i = 0; i < count_; ++i) {
            if (fields_[i].key == key) {
                fields_[i].value = std::move(value);
                return true;
            }
        }
        if (count_ == fields_.size()) return false;
        fields_[count_].key = std::move(key);
        fields_[count_].value = std::move(value);
        ++count_;
        return true;
    }

    std::string_view text_;
    // Never passes the end of text_, which the substr call in Word relies on: it throws for a
    // start beyond the end.
    size_t at_ = 0;
    std::array<Body::FlatField, Body::kMaxFlatFields>& fields_;
    size_t& count_;
};

int StatusOf(Failure failure) {
    switch (failure) {
    case Failure::None:
        return 204;
    case Failure::UnknownCamera:
        return 404;
    case Failure::BadRequest:
        return 400;
    case Failure::Refused:
        return 409;
    case Failure::LineDown:
    case Failure::QueueFull:
    case Failure::ShuttingDown:
        return 503;
    case Failure::NotKept:
        return 507;
    }
    // Reached only by a value that no case above names.
    return 500;
}

}  // namespace

Body::Body(const std::string& text, bool required) { Read(text, required); }

Body::Body(const HttpRequest& request, bool required) {
    if (request.fields != nullptr) {
        *this = *request.fields;
    } else {
        Read(request.body, required);
    }
}

void Body::Read(const std::string& text, bool required) {
    if (text.empty() && !required) {
        parsed_ = json::object();
        return;
    }
    if (FlatScanner(text, flat_, flatCount_).Scan()) {
        isFlat_ = true;
        return;
    }
    // Hides what a scan that gave up halfway left in the array.
    flatCount_ = 0;
    // With exceptions turned off, bad text gives a discarded value. Required but empty text ends
    // up here too and is reported as invalid JSON.
    parsed_ = json::parse(text, nullptr, false);
    if (parsed_.is_discarded()) {
        error_ = "the body is not valid JSON";
    } else if (!parsed_.is_object()) {
        error_ = "the body must be a JSON object";
    }
}

// The pointer leads into the body's own storage, so it must not be kept across Take or value().
const json* Body::Field(std::string_view name) const {
    if (isFlat_) {
        for (size_t i = 0; i < flatCount_; ++i) {
            if (flat_[i].key == name) return &flat_[i].value;
        }
        return nullptr;
    }
    // The typed reads call this before they look at the error; on a parsed value that is not an
    // object, find gives end(), so the answer is null.
    const auto found = parsed_.find(name);
    return found == parsed_.end() ? nullptr : &*found;
}

void Body::Only(std::initializer_list<std::string_view> known) {
    if (!ok()) return;
    const std::optional<std::string> unknown = FirstKey([&](const std::string& key) {
        return std::find(known.begin(), known.end(), key) == known.end();
    });
    if (unknown) error_ = "unknown field \"" + *unknown + "\"";
}

// In a document's (sorted) order, whichever way the body was read.
std::optional<std::string> Body::FirstKey(
    const std::function<bool(const std::string&)>& wanted) const {
    if (!isFlat_) {
        for (const auto& item : parsed_.items()) {
            if (wanted(item.key())) return item.key();
        }
        return std::nullopt;
    }
    // The array holds fields in order of arrival, so the smallest match is tracked: {"b":1,"a":2}
    // gives "a".
    const std::string* first = nullptr;
    for (size_t i = 0; i < flatCount_; ++i) {
        if (wanted(flat_[i].key) && (first == nullptr || flat_[i].key < *first)) {
            first = &flat_[i].key;
        }
    }
    return first == nullptr ? std::nullopt : std::optional<std::string>(*first);
}

// A null result covers a failed body, a missing required field and an absent optional one; ok()
// tells the last apart. A field sent as JSON null counts as present, so the typed reads refuse it
// even when it is optional.
const json* Body::Present(const json* field, const std::string& label, bool required) {
    if (!ok()) return nullptr;
    if (field == nullptr && required) error_ = "\"" + label + "\" is missing";
    return field;
}

std::optional<std::string> Body::String(const char* name, size_t maxLength, bool required) {
    const json* field = Present(Field(name), name, required);
    if (field == nullptr) return std::nullopt;
    if (!field->is_string()) {
        error_ = "\"" + std::string(name) + "\" must be a string";
        return std::nullopt;
    }
    std::string text = field->get<std::string>();
    if (text.size() > maxLength) {
        error_ =
            "\"" + std::string(name) + "\" is longer than " + std::to_string(maxLength) + " bytes";
        return std::nullopt;
    }
    return text;
}

std::optional<double> Body::Number(const char* name, double low, double high, bool required) {
    const json* field = Present(Field(name), name, required);
    if (field == nullptr) return std::nullopt;
    // NaN stands for a value that is not a number. It fails both comparisons below, so wrong type
    // and wrong range share one message; testing value < low || value > high instead would let it
    // through.
    const double value = field->is_number() ? field->get<double>() : std::nan("");
    if (!(value >= low && value <= high)) {
        char range[64];
        std::snprintf(range, sizeof range, " must be a number from %g to %g", low, high);
        error_ = "\"" + std::string(name) + "\"" + range;
        return std::nullopt;
    }
    return value;
}

std::optional<bool> Body::Bool(const char* name, bool required) {
    const json* field = Present(Field(name), name, required);
    if (field == nullptr) return std::nullopt;
    if (!field->is_boolean()) {
        error_ = "\"" + std::string(name) + "\" must be true or false";
        return std::nullopt;
    }
    return field->get<bool>();
}

std::optional<json> Body::Take(std::string_view name) {
    if (!ok()) return std::nullopt;
    if (!isFlat_) {
        const auto found = parsed_.find(name);
        if (found == parsed_.end()) return std::nullopt;
        json taken = std::move(*found);
        parsed_.erase(found);
        return taken;
    }
    for (size_t i = 0; i < flatCount_; ++i) {
        if (flat_[i].key != name) continue;
        json taken = std::move(flat_[i].value);
        // The last field fills the gap: nothing reads their order.
        --flatCount_;
        // With a, b and c held, taking a moves c into slot 0 and leaves a count of 2. When the
        // last field is taken, the swap is with itself and changes nothing.
        flat_[i].key.swap(flat_[flatCount_].key);
        flat_[i].value.swap(flat_[flatCount_].value);
        return taken;
    }
    return std::nullopt;
}

std::optional<std::string> Body::FirstField() const {
    if (!ok()) return std::nullopt;
    return FirstKey([](const std::string&) { return true; });
}

// Switches a flat body to the document form for good: later lookups use the document, and a second
// call returns it without rebuilding.
const json& Body::value() {
    if (isFlat_) {
        parsed_ = json::object();
        for (size_t i = 0; i < flatCount_; ++i) parsed_[flat_[i].key] = flat_[i].value;
        isFlat_ = false;
        flatCount_ = 0;
    }
    return parsed_;
}

// Reads from an object the caller supplies, such as a nested one, but records a problem as this
// body's error, under label.
std::optional<int64_t> Body::IntegerOf(const json& object, const char* name,
                                       const std::string& label, int64_t low, int64_t high,
                                       bool required) {
    const auto found = object.find(name);
    return IntegerField(found == object.end() ? nullptr : &*found, label, low, high, required);
}

std::optional<int64_t> Body::IntegerField(const json* field, const std::string& label, int64_t low,
                                          int64_t high, bool required) {
    if (Present(field, label, required) == nullptr) return std::nullopt;
    // Range first: casting an out-of-range double to an integer is undefined.
    const bool number = field->is_number();
    const double value = number ? field->get<double>() : 0.0;
    const bool inRange =
        number && value >= static_cast<double>(low) && value <= static_cast<double>(high);
    // A number written with a fraction or exponent passes if its value is whole: 1e2 is left to
    // the library, arrives as 100.0 and gives 100, while 5.5 is refused.
    const bool whole = field->is_number_integer() || std::trunc(value) == value;
    if (!inRange || !whole) {
        error_ = "\"" + label + "\" must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return std::nullopt;
    }
    // Integers are read directly, since a detour through double would round large ones.
    return field->is_number_integer() ? field->get<int64_t>()
                                      : static_cast<int64_t>(field->get<double>());
}

HttpResponse ErrorResponse(int status, const std::string& text) {
    HttpResponse response;
    response.status = status;
    response.body = JsonText(json{{"error", text}});
    return response;
}

HttpResponse Answer(const Result& result) {
    if (result.ok()) {
        HttpResponse response;
        response.status = 204;
        // A 204 answer has no body, so there is no type to name.
        response.contentType.clear();
        return response;
    }
    return ErrorResponse(StatusOf(result.failure), result.error);
}

HttpResponse JsonResponse(std::string body) {
    HttpResponse response;
    response.body = std::move(body);
    return response;
}

HttpResponse MethodNotAllowed(const std::string& method, const std::string& allowed) {
    HttpResponse response =
        ErrorResponse(405, "method " + method + " is not allowed here; use " + allowed);
    response.headers.emplace_back("Allow", allowed);
    return response;
}

HttpResponse NoRoute(const HttpRequest& request, const std::string& allowed) {
    if (!allowed.empty()) return MethodNotAllowed(request.method, allowed);
    // Limits how much of a long target is echoed back; a shorter one is repeated whole.
    return ErrorResponse(404, "no such resource: " + request.target.substr(0, 200));
}

}  // namespace gateway
