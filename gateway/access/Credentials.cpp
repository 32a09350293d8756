/*
 * Swaps configured secret paths for files in the systemd credentials folder, and checks who may
 * read a secret file before its contents are used. UseCredentials rewrites the paths in the
 * configuration; OwnerOnly and ReadToken judge whatever path they get, so they recognise the
 * folder again through InCredentialsDir. The folder is looked up afresh on each call.
 */
#include "gateway/access/Credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace gateway {
namespace {

std::filesystem::path CredentialsDir() {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return {};
    std::error_code error;
    // An unset, empty or unresolvable folder all end as an empty path, which the callers take to
    // mean there is none.
    std::filesystem::path real = std::filesystem::canonical(dir, error);
    return error ? std::filesystem::path{} : real;
}

}  // namespace

bool InCredentialsDir(const std::string& path) {
    const std::filesystem::path dir = CredentialsDir();
    if (dir.empty()) return false;
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    // Both sides have their links resolved, and only direct children match: DIR/token does,
    // DIR/sub/token does not.
    return !error && real.parent_path() == dir;
}

std::string SecretPath(const std::string& configured, const char* name) {
    const std::filesystem::path dir = CredentialsDir();
    if (dir.empty()) return configured;
    const std::filesystem::path credential = dir / name;
    std::error_code error;
    return std::filesystem::is_regular_file(credential, error) ? credential.string() : configured;
}

void UseCredentials(Config& config) {
    config.server.tokenFile = SecretPath(config.server.tokenFile, kTokenCredential);
    config.onvif.usersFile = SecretPath(config.onvif.usersFile, kUsersCredential);
    config.server.usersFile = SecretPath(config.server.usersFile, kServerUsersCredential);
}

bool OwnerOnly(const std::string& path, const std::string& what, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read the " + what + " " + path;
        return false;
    }
    // 077 covers all group and other bits: 0600 and 0400 pass, 0640 fails.
    if (!InCredentialsDir(path) && ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid())) {
        error = "the " + what + " " + path +
                " must belong to this user and be readable by no one else (chmod 600)";
        return false;
    }
    return true;
}

bool ReadToken(const std::string& path, std::string& token, std::string& error) {
    if (!OwnerOnly(path, "token file", error)) return false;
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the token file " + path;
        return false;
    }
    // An empty file leaves token empty, which ends in the length error below.
    std::getline(file, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.size() < 16) {
        error = "the token in " + path + " is shorter than 16 characters";
        return false;
    }
    return true;
}

}  // namespace gateway
