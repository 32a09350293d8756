// Secrets ptzd reads: the API token and the ONVIF users file. Under systemd
// they come through LoadCredential= in $CREDENTIALS_DIRECTORY, a folder
// private to the service, where they belong to root.
#ifndef QUORVALE_GATEWAY_CREDENTIALS_H
#define QUORVALE_GATEWAY_CREDENTIALS_H

#include <string>

#include "gateway/site/Config.h"

namespace gateway {

// The credential names a unit passes with LoadCredential=NAME:PATH.
inline constexpr const char* kTokenCredential = "token";
inline constexpr const char* kUsersCredential = "onvif-users";
inline constexpr const char* kServerUsersCredential = "users";

// The credential called name when $CREDENTIALS_DIRECTORY holds one, else
// configured.
std::string SecretPath(const std::string& configured, const char* name);

// Points the token and users files at their credentials, where there are.
void UseCredentials(Config& config);

// In $CREDENTIALS_DIRECTORY, which only the service can open, whoever owns
// its files.
bool InCredentialsDir(const std::string& path);

// True when path belongs to this user and no one else may read or write it
// (or lies in the credentials folder).
bool OwnerOnly(const std::string& path, const std::string& what, std::string& error);

// The token's first line, at least 16 characters. Outside the credentials
// folder the file must belong to this user and be readable by no one else.
bool ReadToken(const std::string& path, std::string& token, std::string& error);

}  // namespace gateway

#endif
