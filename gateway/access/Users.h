// Who may use ptzd: named users with a role and a priority, read from a TOML
// file only its owner may read. A password is kept as written or as a hash;
// ONVIF's digests need it as written.
#ifndef QUORVALE_GATEWAY_USERS_H
#define QUORVALE_GATEWAY_USERS_H

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// Each role may do what the one before it may.
enum class Role { Viewer, Operator, Admin };

const char* RoleName(Role role);
std::optional<Role> ParseRole(std::string_view text);

struct User {
    std::string name;
    std::string password;      // empty when only its hash is kept
    std::string passwordHash;  // "$pbkdf2-sha512$..." or "$scrypt$...", else empty
    Role role = Role::Viewer;
    int priority = 0;
};

class UserDirectory {
public:
    bool empty() const { return users_.empty(); }
    // False when the name is taken.
    bool Add(User user);
    const User* Find(const std::string& name) const;
    // The user when the password is right. As long whatever is wrong: an
    // unknown name is compared against a password all the same, and where
    // some are hashed every miss costs a derivation.
    const User* Verify(const std::string& name, const std::string& password) const;
    const std::map<std::string, User>& all() const { return users_; }

private:
    std::map<std::string, User> users_;
    bool hashed_ = false;  // some user's password is kept as a hash
};

// [[user]] tables: name, password or password_hash, role, priority. error
// names the problem and its line.
bool ParseUsers(const std::string& text, const std::string& path, UserDirectory& users,
                std::string& error);
// The file must belong to this user and be open to no one else.
bool LoadUsers(const std::string& path, UserDirectory& users, std::string& error);
// The former [onvif] users file: name:password lines ('#' comments), each an
// admin of priority 0, as ONVIF users could do everything. Read for one
// release more; a name the users file has already is left as it is there.
bool LoadNamePasswordLines(const std::string& path, UserDirectory& users, std::string& error);

}  // namespace gateway

#endif
