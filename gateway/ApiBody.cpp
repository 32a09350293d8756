/*
 * Turns a request's JSON body into checked values and a gateway Result into an HTTP answer. A body
 * that is one object of scalars is read straight into a small fixed array; other bodies are parsed
 * into a JSON document, and the readers give the same answers for both forms. The first problem
 * found is kept in error_, after which the field readers return nothing, so a handler can read
 * several fields in a row and test ok() once. A missing optional field and a failed one both come
 * back as nullopt; only ok() tells them apart.
 */
#include "gateway/ApiBody.h"

#include <algorithm>
#include <cmath>

namespace gateway {
namespace {

using nlohmann::json;

// Reads an object of scalars into a body's flat fields as the parser meets
// them. Anything else (nesting, a top level that is no object, too many
// fields, bad JSON) stops it; the body is then parsed as a document, which
// says what is wrong.
class FlatReader {
public:
    // Writes directly into the caller's array and count, so a read that stops halfway leaves
    // fields behind and the caller must reset the count.
    FlatReader(std::array<Body::FlatField, Body::kMaxFlatFields>& fields, size_t& count)
        : fields_(fields), count_(count) {}
    bool done() const { return done_; }

    bool null() { return Add(json(nullptr)); }
    bool boolean(bool value) { return Add(json(value)); }
    bool number_integer(json::number_integer_t value) { return Add(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return Add(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return Add(json(value));
    }
    bool string(json::string_t& value) { return Add(json(std::move(value))); }
    bool binary(json::binary_t&) { return false; }
    // A second object can only be a nested one, since the first is the top level. Returning false
    // from a callback makes sax_parse stop and return false.
    bool start_object(std::size_t) {
        if (opened_) return false;
        opened_ = true;
        return true;
    }
    bool key(json::string_t& name) {
        key_ = std::move(name);
        return true;
    }
    // Nested objects are refused at their start, so the brace closed here is that of the top
    // level.
    bool end_object() {
        done_ = true;
        return true;
    }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    // Stores a value under the last key seen. A repeated name replaces the earlier value, as in a
    // parsed document: {"a":1,"a":2} leaves one field, a = 2. A value before any object was
    // opened, such as a bare 5, is refused.
    bool Add(json value) {
        if (!opened_) return false;
        for (size_t i = 0; i < count_; ++i) {
            if (fields_[i].key == key_) {
                fields_[i].value = std::move(value);
                return true;
            }
        }
        // Tested after the search for a duplicate, so a repeated name still fits when the array is
        // full.
        if (count_ == fields_.size()) return false;
        fields_[count_].key = std::move(key_);
        fields_[count_].value = std::move(value);
        ++count_;
        return true;
    }

    std::array<Body::FlatField, Body::kMaxFlatFields>& fields_;
    size_t& count_;
    std::string key_;
    bool opened_ = false;
    bool done_ = false;
};

// Has no default case, so a compiler that checks switches over enums can point out a new Failure.
// The 500 is for values outside the listed ones.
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
    }
    return 500;
}

}  // namespace

// An absent optional body acts like {}. An empty body that is required goes on to the parser and
// fails there as invalid JSON.
Body::Body(const std::string& text, bool required) {
    if (text.empty() && !required) {
        parsed_ = json::object();
        return;
    }
    FlatReader reader(flat_, flatCount_);
    if (json::sax_parse(text, &reader) && reader.done()) {
        isFlat_ = true;
        return;
    }
    // Drops whatever the reader stored before it stopped; from here on parsed_ alone holds the
    // body.
    flatCount_ = 0;
    // With exceptions off, bad JSON gives a discarded value instead of a throw.
    parsed_ = json::parse(text, nullptr, false);
    if (parsed_.is_discarded()) {
        error_ = "the body is not valid JSON";
    } else if (!parsed_.is_object()) {
        error_ = "the body must be a JSON object";
    }
}

// When the request carries parsed fields, its text and the required flag play no part.
Body::Body(const HttpRequest& request, bool required)
    : Body(request.fields != nullptr ? Body(*request.fields) : Body(request.body, required)) {}

// The pointer leads into the body's own storage, so use it before Take or value() changes that
// storage.
const json* Body::Field(std::string_view name) const {
    if (isFlat_) {
        for (size_t i = 0; i < flatCount_; ++i) {
            if (flat_[i].key == name) return &flat_[i].value;
        }
        return nullptr;
    }
    const auto found = parsed_.find(name);
    return found == parsed_.end() ? nullptr : &*found;
}

// With unknown fields z and b sent in that order, both forms name b in the error.
void Body::Only(std::initializer_list<std::string_view> known) {
    if (!ok()) return;
    const auto unknown = [&](const std::string& key) {
        return std::find(known.begin(), known.end(), key) == known.end();
    };
    if (!isFlat_) {
        for (const auto& item : parsed_.items()) {
            if (unknown(item.key())) {
                error_ = "unknown field \"" + item.key() + "\"";
                return;
            }
        }
        return;
    }
    // The first in a document's (sorted) order, as for a nested body.
    const std::string* first = nullptr;
    for (size_t i = 0; i < flatCount_; ++i) {
        if (unknown(flat_[i].key) && (first == nullptr || flat_[i].key < *first)) {
            first = &flat_[i].key;
        }
    }
    if (first != nullptr) error_ = "unknown field \"" + *first + "\"";
}

std::optional<std::string> Body::String(const char* name, size_t maxLength, bool required) {
    if (!ok()) return std::nullopt;
    const json* field = Field(name);
    if (field == nullptr) {
        if (required) error_ = "\"" + std::string(name) + "\" is missing";
        return std::nullopt;
    }
    if (!field->is_string()) {
        error_ = "\"" + std::string(name) + "\" must be a string";
        return std::nullopt;
    }
    std::string text = field->get<std::string>();
    // Counts bytes, not characters: a two-byte UTF-8 letter uses up two of maxLength.
    if (text.size() > maxLength) {
        error_ = "\"" + std::string(name) + "\" is longer than " + std::to_string(maxLength) +
                 " bytes";
        return std::nullopt;
    }
    return text;
}

std::optional<bool> Body::Bool(const char* name, bool required) {
    if (!ok()) return std::nullopt;
    const json* field = Field(name);
    if (field == nullptr) {
        if (required) error_ = "\"" + std::string(name) + "\" is missing";
        return std::nullopt;
    }
    if (!field->is_boolean()) {
        error_ = "\"" + std::string(name) + "\" must be true or false";
        return std::nullopt;
    }
    return field->get<bool>();
}

// Removes the field as well as returning it, so Only and FirstField no longer see it. An absent
// field is not an error here.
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
        // Closes the gap by shifting later fields down one slot. Taking a from a, b, c moves b and
        // c to slots 0 and 1 and leaves a count of 2.
        std::move(flat_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  flat_.begin() + static_cast<std::ptrdiff_t>(flatCount_),
                  flat_.begin() + static_cast<std::ptrdiff_t>(i));
        --flatCount_;
        return taken;
    }
    return std::nullopt;
}

// Gives the smallest name in sorted order, not the first one sent, so both forms agree.
std::optional<std::string> Body::FirstField() const {
    if (!ok()) return std::nullopt;
    if (!isFlat_) {
        if (parsed_.empty()) return std::nullopt;
        return parsed_.begin().key();
    }
    const std::string* first = nullptr;
    for (size_t i = 0; i < flatCount_; ++i) {
        if (first == nullptr || flat_[i].key < *first) first = &flat_[i].key;
    }
    return first == nullptr ? std::nullopt : std::optional<std::string>(*first);
}

// Converts a flat body to a document on first use and switches the form, so later reads and takes
// work on parsed_ only.
const json& Body::value() {
    if (isFlat_) {
        parsed_ = json::object();
        for (size_t i = 0; i < flatCount_; ++i) parsed_[flat_[i].key] = flat_[i].value;
        isFlat_ = false;
        flatCount_ = 0;
    }
    return parsed_;
}

// Looks up name but reports label, so an error about a value inside a nested object can say where
// it is.
std::optional<int64_t> Body::IntegerOf(const json& object, const char* name,
                                       const std::string& label, int64_t low, int64_t high,
                                       bool required) {
    const auto found = object.find(name);
    return IntegerField(found == object.end() ? nullptr : &*found, label, low, high, required);
}

std::optional<int64_t> Body::IntegerField(const json* field, const std::string& label, int64_t low,
                                          int64_t high, bool required) {
    if (!ok()) return std::nullopt;
    if (field == nullptr) {
        if (required) error_ = "\"" + label + "\" is missing";
        return std::nullopt;
    }
    // Range first: casting an out-of-range double to an integer is undefined.
    const bool number = field->is_number();
    // Calling get<double>() on a string or an object would throw, so a non-number gets a
    // placeholder and fails through inRange.
    const double value = number ? field->get<double>() : 0.0;
    const bool inRange =
        number && value >= static_cast<double>(low) && value <= static_cast<double>(high);
    // A float with no fraction counts as whole: with a range of 1 to 10, 3.0 is accepted as 3,
    // while 3.5 and 11 are refused.
    const bool whole = field->is_number_integer() || std::trunc(value) == value;
    if (!inRange || !whole) {
        error_ = "\"" + label + "\" must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return std::nullopt;
    }
    // Integers are read directly, because a double cannot hold each one above 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    return field->is_number_integer() ? field->get<int64_t>()
                                      : static_cast<int64_t>(field->get<double>());
}

HttpResponse Answer(const Result& result) {
    if (result.ok()) {
        HttpResponse response;
        response.status = 204;
        // A 204 carries no body, so the default JSON content type is cleared.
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
    // HTTP requires a 405 to list the permitted methods in Allow; the same text also appears in
    // the error message.
    response.headers.emplace_back("Allow", allowed);
    return response;
}

}  // namespace gateway
