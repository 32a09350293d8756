/*
 * Reads users from a TOML file or from name:password lines into a UserDirectory, and checks
 * sign-ins against it. LoadUsers tests the file's owner and mode and leaves the text to
 * ParseUsers, which validates each table before adding its user. LoadNamePasswordLines can add to
 * the same directory but must then run second: in the other order a shared name makes ParseUsers
 * fail as named twice. Both fill the directory as they go, so after a failure it may hold part of
 * the users. Add keeps hashed_ current, and Verify relies on it.
 */
#include "gateway/access/Users.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <sstream>
// Errors come back as values, as for the configuration.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "gateway/TextCheck.h"
#include "gateway/access/Credentials.h"
#include "gateway/access/PasswordHash.h"

namespace gateway {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Equal lengths whatever the passwords, so the comparison never stops early.
Digest Hash(const std::string& text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

std::string At(const toml::node& node) {
    return "line " + std::to_string(node.source().begin.line) + ": ";
}

}  // namespace

const char* RoleName(Role role) {
    switch (role) {
    case Role::Viewer:
        return "viewer";
    case Role::Operator:
        return "operator";
    case Role::Admin:
        return "admin";
    }
    // Reached only by a value outside the enum, which gets the name of the least role.
    return "viewer";
}

std::optional<Role> ParseRole(std::string_view text) {
    // Compares with RoleName's own spellings, so the two directions cannot drift apart. Case
    // counts: "Admin" is not a role.
    for (Role role : {Role::Viewer, Role::Operator, Role::Admin}) {
        if (text == RoleName(role)) return role;
    }
    return std::nullopt;
}

bool UserDirectory::Add(User user) {
    // Both values are taken before user is moved from; afterwards its strings may be empty, even
    // when the name was refused.
    const std::string name = user.name;
    const bool hashed = !user.passwordHash.empty();
    const bool added = users_.emplace(name, std::move(user)).second;
    // A refused duplicate must not set the flag, as its hash is not stored.
    hashed_ = hashed_ || (added && hashed);
    return added;
}

// The pointer stays valid through later Adds, since std::map does not move its nodes.
const User* UserDirectory::Find(const std::string& name) const {
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
}

const User* UserDirectory::Verify(const std::string& name, const std::string& password) const {
    static const std::string kNobody = "\x01 no such user \x01";
    const User* user = Find(name);
    // A user with a hash is settled here, at the price of the derivation in Matches. A stored
    // string that does not parse counts as a wrong password.
    if (user != nullptr && !user->passwordHash.empty()) {
        std::string error;
        const std::optional<PasswordHash> hash = ParsePasswordHash(user->passwordHash, error);
        return hash && Matches(*hash, password) ? user : nullptr;
    }
    // An unknown name goes through the same two digests and comparison. Even a password equal to
    // kNobody fails, because user is still null at the return.
    const Digest expected = Hash(user != nullptr ? user->password : kNobody);
    const Digest given = Hash(password);
    const bool same = CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
    // Evens out a miss with the derivation a hashed user would cost. A directory of plain
    // passwords skips it, and so does a correct plain password.
    if (!same && hashed_) SpendOneDerivation(password);
    return user != nullptr && same ? user : nullptr;
}

bool ParseUsers(const std::string& text, const std::string& path, UserDirectory& users,
                std::string& error) {
    toml::parse_result parsed = toml::parse(text, path);
    if (!parsed) {
        error = "line " + std::to_string(parsed.error().source().begin.line) + ": " +
                std::string(parsed.error().description());
        return false;
    }
    const toml::table& root = parsed.table();
    for (const auto& [key, node] : root) {
        if (key.str() != "user") {
            error = At(node) + "unknown key \"" + std::string(key.str()) + "\"";
            return false;
        }
    }
    const toml::array* list = root.get_as<toml::array>("user");
    if (list == nullptr || !list->is_array_of_tables() || list->empty()) {
        error = "no [[user]] tables";
        return false;
    }
    for (const toml::node& node : *list) {
        // as_table cannot give null here: is_array_of_tables has made sure that each element is a
        // table.
        const toml::table& table = *node.as_table();
        // Refusing unknown keys turns a typo such as "priorty" into an error instead of a silent
        // priority of 0.
        for (const auto& [key, value] : table) {
            const std::string_view name = key.str();
            if (name != "name" && name != "password" && name != "password_hash" && name != "role" &&
                name != "priority") {
                error = At(value) + "unknown key \"" + std::string(name) + "\" in [[user]]";
                return false;
            }
        }
        User user;
        const auto name = table["name"].value<std::string>();
        // A value of another type reads as absent, so password = 12345678 without quotes is
        // reported as a missing password.
        const auto password = table["password"].value<std::string>();
        const auto passwordHash = table["password_hash"].value<std::string>();
        const auto role = table["role"].value<std::string>();
        // LoadNamePasswordLines splits at the first ':', so a name containing one could not be
        // written in that form.
        if (!name || name->empty() || name->size() > 64 || name->find(':') != std::string::npos) {
            error = At(table) + "[[user]] needs a name of 1 to 64 characters, without ':'";
            return false;
        }
        if (const auto problem = NameProblem(*name)) {
            error = At(table) + "a [[user]] name " + *problem;
            return false;
        }
        // Equal means both or neither; exactly one must be there.
        if (password.has_value() == passwordHash.has_value()) {
            error = At(table) + "user " + *name + " needs a password or a password_hash (one)";
            return false;
        }
        if (password && password->size() < 8) {
            error = At(table) + "user " + *name + " needs a password of 8 characters or more";
            return false;
        }
        std::string hashError;
        // Parsed only to report a bad hash at load, with its line. The string itself is stored,
        // and Verify parses it again.
        if (passwordHash && !ParsePasswordHash(*passwordHash, hashError)) {
            error = At(table) + "user " + *name + ": password_hash " + hashError;
            return false;
        }
        if (!role || !ParseRole(*role)) {
            error = At(table) + "user " + *name + ": role must be viewer, operator or admin";
            return false;
        }
        user.name = *name;
        user.password = password.value_or("");
        user.passwordHash = passwordHash.value_or("");
        user.role = *ParseRole(*role);
        if (const toml::node* priority = table.get("priority")) {
            // value_exact takes integers only, where value would also convert 5.0. The bounds keep
            // the cast to int from losing anything.
            const auto value = priority->value_exact<int64_t>();
            if (!value || *value < -1000000 || *value > 1000000) {
                error = At(*priority) + "user " + *name +
                        ": priority must be a whole number from -1000000 to 1000000";
                return false;
            }
            user.priority = static_cast<int>(*value);
        }
        if (!users.Add(std::move(user))) {
            // Uses the local name, since user has been moved from.
            error = At(table) + "user " + *name + " is named twice";
            return false;
        }
    }
    return true;
}

bool LoadUsers(const std::string& path, UserDirectory& users, std::string& error) {
    if (!OwnerOnly(path, "users file", error)) return false;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // Catches a file that did not open. An empty one passes, as only text's state is set to
    // failed, and ends in ParseUsers' "no [[user]] tables".
    if (!file) {
        error = "cannot read the users file " + path;
        return false;
    }
    if (!ParseUsers(text.str(), path, users, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool LoadNamePasswordLines(const std::string& path, UserDirectory& users, std::string& error) {
    if (!OwnerOnly(path, "ONVIF users file", error)) return false;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    int number = 0;
    int read = 0;
    while (std::getline(file, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // Only the first ':' splits, so a password may contain more: "ann:a:b" is ann with
        // password a:b. An empty name or password is refused.
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            error = path + ": line " + std::to_string(number) + ": not name:password";
            return false;
        }
        if (const auto problem = NameProblem(line.substr(0, colon))) {
            error = path + ": line " + std::to_string(number) + ": the name " + *problem;
            return false;
        }
        users.Add({line.substr(0, colon), line.substr(colon + 1), "", Role::Admin, 0});
        // Counts names that Add refused as well, so a file of nothing but known names is not
        // reported as having no users.
        ++read;
    }
    if (read == 0) {
        error = path + ": no users";
        return false;
    }
    return true;
}

}  // namespace gateway
