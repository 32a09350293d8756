/*
 * Authenticates SOAP callers by a WS-Security UsernameToken digest and refuses a request it has
 * already accepted. Check parses the token, tests its time, compares a digest built from the
 * stored password, and only then spends the nonce in the user's SeenRequests. That memory lasts no
 * longer than the process, so AcceptedUntil keeps on disk the latest creation time accepted, and a
 * later run refuses everything up to it. One mutex guards the nonce memory and the writing of that
 * record. Users come from name:password text, and failures travel back as SOAP faults or an error
 * string.
 */
#include "gateway/onvif/Security.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "gateway/Encodings.h"

namespace onvif {
namespace {

constexpr const char* kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
    "#PasswordDigest";

// The file's one line: seconds since the epoch, zero-padded, and '\n'.
constexpr size_t kFieldBytes = 21;
// A nonce's base64 longer than this is not decoded.
constexpr size_t kMaxNonceText = 4096;

// Takes exactly count decimal digits, with no sign or space. It checks the length itself, so
// callers may pass a position beyond the end, but value means something only when it returns true.
bool ReadDigits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

Fault NotAuthorized(std::string reason) {
    return SenderFault("ter:NotAuthorized", "", std::move(reason));
}

// Check follows a single token through Child and does not count them, so duplicates have to be
// caught here. Matching is by local name and namespace, whatever prefix the client chose.
std::optional<Fault> AtMostOneToken(const pugi::xml_node& header) {
    const auto count = [](const pugi::xml_node& parent, const char* name) {
        int found = 0;
        for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
            found += child.type() == pugi::node_element && LocalName(child) == name &&
                     NamespaceOf(child) == ns::kSecurity;
        }
        return found;
    };
    if (count(header, "Security") > 1) {
        return NotAuthorized("Sender not authorized: more than one Security header");
    }
    // With no Security header Child gives a null node, which has no children, so the count is 0
    // and the absence is left for Check to report.
    if (count(Child(header, "Security", ns::kSecurity), "UsernameToken") > 1) {
        return NotAuthorized("Sender not authorized: more than one UsernameToken");
    }
    return std::nullopt;
}

// Copies names and passwords out of text, so the result may outlive it. One malformed line rejects
// the whole input, and a name given twice keeps its last password.
std::optional<Users> ParseUsers(std::string_view text, std::string& error) {
    Users users;
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line an editor shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t colon = line.find(':');
        // Only the first colon separates: "ann:a:b" gives the name "ann" and the password "a:b".
        // An empty name or an empty password is an error.
        if (colon == 0 || colon == std::string_view::npos || colon + 1 == line.size()) {
            error = "line " + std::to_string(lineNumber) + ": not name:password";
            return std::nullopt;
        }
        users[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    if (users.empty()) {
        error = "no users";
        return std::nullopt;
    }
    return users;
}

std::optional<Users> LoadUsers(const std::string& path, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        return std::nullopt;
    }
    // Any group or other bit is refused, not just read: 0640 and 0601 both fail, while 0600 and
    // 0400 pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = path + ": readable by others than its owner (chmod 600)";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // Tests the input stream, which is in a failed state if the open failed. An empty file gets
    // past this and ends as "no users" from ParseUsers.
    if (!file) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::optional<Users> users = ParseUsers(text.str(), error);
    if (!users) error = path + ": " + error;
    return users;
}

// Base64 of SHA-1 over nonce, created and password, in that order. The nonce is the decoded bytes,
// and created must be the client's text as sent, since a reformatted time would hash differently.
// The 20-byte hash becomes 28 characters.
std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password) {
    const std::string input = std::string(nonce) + std::string(created) + std::string(password);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return gateway::Base64Encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

// Reads "YYYY-MM-DDThh:mm:ss" with an optional fraction and zone. A time without a zone is taken
// as UTC.
std::optional<std::chrono::system_clock::time_point> ParseDateTime(std::string_view text) {
    std::tm fields{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test has to come before the separators are indexed: 19 characters cover every fixed
    // position up to the seconds.
    if (!ReadDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !ReadDigits(text, 5, 2, month) || text[7] != '-' || !ReadDigits(text, 8, 2, day) ||
        text[10] != 'T' || !ReadDigits(text, 11, 2, hour) || text[13] != ':' ||
        !ReadDigits(text, 14, 2, minute) || text[16] != ':' || !ReadDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    size_t at = 19;
    std::chrono::milliseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        // Scale goes 100, 10, 1, 0, so ".25" adds 200 and 50 for 250 ms, and digits after the
        // third add nothing however many there are.
        int scale = 100;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += std::chrono::milliseconds((text[at] - '0') * scale);
            scale /= 10;
        }
    }
    std::chrono::seconds offset{0};
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
        } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() &&
                   text[at + 3] == ':') {
            int hours = 0, minutes = 0;
            if (!ReadDigits(text, at + 1, 2, hours) || !ReadDigits(text, at + 4, 2, minutes)) {
                return std::nullopt;
            }
            // The offset is how far local time runs ahead of UTC, hence the subtraction at the
            // end: 12:00:00+02:00 gives 7200 s and becomes 10:00:00 UTC.
            offset = std::chrono::seconds((hours * 60 + minutes) * 60);
            if (text[at] == '-') offset = -offset;
        } else {
            return std::nullopt;
        }
    }
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC; mktime would apply the host's own time zone.
    const std::time_t seconds = ::timegm(&fields);
    return std::chrono::system_clock::from_time_t(seconds) + fraction - offset;
}

std::string FormatDateTime(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

// The order of the steps matters. Nothing is remembered until the digest has matched, so requests
// with a wrong password neither use up a nonce nor grow the memory.
std::optional<Fault> Authenticator::Check(const pugi::xml_node& header,
                                          std::chrono::system_clock::time_point now) {
    const pugi::xml_node token =
        Child(Child(header, "Security", ns::kSecurity), "UsernameToken", ns::kSecurity);
    if (!token) return NotAuthorized("Sender not authorized: no UsernameToken");
    const std::string name = ChildText(token, "Username", ns::kSecurity);
    const pugi::xml_node password = Child(token, "Password", ns::kSecurity);
    const std::string nonceText = ChildText(token, "Nonce", ns::kSecurity);
    const std::string createdText = ChildText(token, "Created", ns::kUtility);
    if (std::string_view(password.attribute("Type").value()) != kDigestType) {
        return NotAuthorized("Sender not authorized: PasswordDigest only");
    }
    const std::optional<std::string> nonce = gateway::Base64Decode(nonceText, kMaxNonceText);
    const auto created = ParseDateTime(createdText);
    if (!nonce || nonce->empty() || !created) {
        return NotAuthorized("Sender not authorized: Nonce and Created are required");
    }
    // Bounds how long a nonce must be remembered. With a window of 60 s, a token created at second
    // 100 is taken up to second 160.
    if (*created > now + kCreatedAhead || *created < now - replayWindow_) {
        return NotAuthorized("Sender not authorized: Created is outside the allowed window");
    }
    // Nonces from an earlier run are gone, so a token that run could have accepted is refused by
    // its time alone. Equality with before() counts as covered.
    if (*created < started_ || (accepted_ && *created <= accepted_->before())) {
        return NotAuthorized("Sender not authorized: Created is before the service started");
    }
    const auto user = users_.find(name);
    // ParseUsers never yields an empty password, so an empty one marks a user with no password to
    // build a digest from. It must not reach the comparison, where it would match a digest made
    // with an empty password.
    if (user != users_.end() && user->second.empty()) {
        return NotAuthorized(std::string("Sender not authorized: ") + kHashOnly);
    }
    // An unknown name still has a digest computed, with an empty password, and is then refused
    // with the same message as a wrong password.
    const std::string expected =
        PasswordDigest(*nonce, createdText, user == users_.end() ? std::string() : user->second);
    const std::string given = password.child_value();
    // The sizes must be equal first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. Its running time does not depend on where they differ.
    if (user == users_.end() || given.size() != expected.size() ||
        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
        return NotAuthorized("Sender not authorized");
    }
    // The entry expires at the moment the window test above starts to refuse the same token, so
    // forgetting it does not let the token back in. The prefix is part of the remembered key.
    if (!Remember(name, "ws\n" + *nonce, *created + replayWindow_, now)) {
        return NotAuthorized("Sender not authorized: nonce already used");
    }
    // The request is accepted only once its time is on disk. If that fails the nonce is already
    // spent, so a retry needs a fresh one.
    if (!Covered(*created)) {
        Fault fault = ReceiverFault("ter:Action", "", "the request could not be recorded");
        fault.httpStatus = 503;
        return fault;
    }
    return std::nullopt;
}

// Takes ownership. Without a record, Covered returns true at once and Check has only started_ to
// tell old tokens by.
void Authenticator::KeepAcrossRestarts(std::unique_ptr<AcceptedUntil> accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_ = std::move(accepted);
}

bool Authenticator::Covered(std::chrono::system_clock::time_point created) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !accepted_ || accepted_->Cover(created);
}

// Opens or creates the record and keeps the descriptor for later writes. Returns null, with error
// set, only when the open fails.
std::unique_ptr<AcceptedUntil> AcceptedUntil::Open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    char text[kFieldBytes + 1] = {};
    const ssize_t size = ::pread(fd, text, kFieldBytes, 0);
    // An empty file, such as one just created, leaves this at the epoch, so it holds back no
    // present-day token.
    TimePoint before{};
    if (size > 0) {
        long long seconds = 0;
        const auto [end, failed] = std::from_chars(text, text + size, seconds);
        // Accepts only the full form Cover writes: 20 digits with the newline at index 20.
        if (failed == std::errc() && end == text + kFieldBytes - 1 && *end == '\n') {
            before = TimePoint{std::chrono::seconds(seconds)};
        } else {
            // The content is damaged, so the real limit is unknown. This takes the latest Created
            // that Check would accept at this moment, which refuses clients for a short while
            // instead of risking a replay.
            before = std::chrono::system_clock::now() + kCreatedAhead;
        }
    }
    return std::unique_ptr<AcceptedUntil>(new AcceptedUntil(fd, before));
}

AcceptedUntil::~AcceptedUntil() { ::close(fd_); }

// Returns true once a time at or after created is on disk.
bool AcceptedUntil::Cover(TimePoint created) {
    if (created <= covered_) return true;
    // To the whole second, so a steady stream of requests writes once a second.
    const TimePoint covering = std::chrono::ceil<std::chrono::seconds>(created);
    // Fixed width lets each write replace the last in place without truncating: 1700000000 becomes
    // 00000000001700000000 and a newline, 21 bytes.
    char text[kFieldBytes + 1];
    std::snprintf(
        text, sizeof text, "%0*lld\n", static_cast<int>(kFieldBytes - 1),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(covering.time_since_epoch()).count()));
    // The sync comes before success is reported, so a power cut after acceptance still finds the
    // record.
    if (::pwrite(fd_, text, kFieldBytes, 0) != static_cast<ssize_t>(kFieldBytes) ||
        ::fdatasync(fd_) != 0) {
        return false;
    }
    // Moves only after both calls succeed; after a failure the next request tries the write again.
    covered_ = covering;
    return true;
}

Authenticator::Authenticator(Users users, std::chrono::seconds replayWindow,
                             std::chrono::system_clock::time_point started)
    : users_(std::move(users)),
      replayWindow_(replayWindow),
      // The whole second: most clients write Created so, and sign before
      // they connect.
      started_(std::chrono::floor<std::chrono::seconds>(started)) {
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
        // No entropy: a nonce nobody can forge from a fixed key is still not
        // worth having, so every Digest nonce is refused instead.
        secret_.fill(0);
        digestUsable_ = false;
    }
}

// The digest is already evenly spread, so its leading bytes serve as the hash. Digest must be at
// least as large as size_t.
size_t SeenRequests::DigestHash::operator()(const Digest& digest) const noexcept {
    size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

// Returns false if key is already held, leaving its first expiry in place. Expired entries are
// dropped only during a call, which relies on top() being the earliest expiry.
bool SeenRequests::Remember(std::string_view key, TimePoint expiry, TimePoint now) {
    while (!byExpiry_.empty() && byExpiry_.top().expiry < now) {
        seen_.erase(byExpiry_.top().digest);
        byExpiry_.pop();
    }
    unsigned char full[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), full);
    Digest digest{};
    std::copy_n(full, digest.size(), digest.begin());
    // Set and queue must hold the same digests: a duplicate pushed again would later have its
    // digest erased twice.
    if (!seen_.insert(digest).second) return false;
    byExpiry_.push({expiry, digest});
    return true;
}

// Each user has a separate memory, so two users may send the same nonce. The first call for a name
// creates its entry.
bool Authenticator::Remember(const std::string& user, const std::string& key,
                             std::chrono::system_clock::time_point expiry,
                             std::chrono::system_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[user].Remember(key, expiry, now);
}

}  // namespace onvif
