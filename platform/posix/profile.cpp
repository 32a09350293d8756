// The settings file on POSIX: the profile text of IniText.h read through a
// cache, and written crash-safe under a lock that other processes honour.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/IniText.h"

namespace platform {
namespace {

// A file changed within this long before we read it may change again with
// the same size and time stamp (time stamps move in clock ticks, and inode
// numbers are reused), so its identity alone does not prove its content.
constexpr int64_t kSettledNs = 20'000'000;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size,
            int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// ".\\ini\\PTZ.ini" as POSIX spells it.
std::string PosixPath(const char* path) {
    std::string mapped(path);
    for (char& c : mapped) {
        if (c == '\\') c = '/';
    }
    return mapped;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

bool ReadAll(int fd, off_t sizeHint, std::string& bytes) {
    bytes.clear();
    bytes.resize(static_cast<size_t>(sizeHint > 0 ? sizeHint : 0) + 1);
    size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t got = read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// --- Reading ----------------------------------------------------------------

struct ParsedFile {
    Identity identity;
    std::string bytes;
    ini::Index index;
    bool settled;  // identity alone vouches for the content
    ParsedFile(const Identity& id, std::string content, bool isSettled)
        : identity(id), bytes(std::move(content)), index(bytes), settled(isSettled) {}
};

// Creating a driver reads one entry; with thousands of cameras the file is
// parsed once, not once per driver.
class ParsedFileCache {
public:
    std::shared_ptr<const ParsedFile> Get(const std::string& path) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (latest_ && latest_->settled && latest_->identity == IdentityOf(info))
                return latest_;
        }
        FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.ok() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
        std::string bytes;
        if (!ReadAll(file.get(), info.st_size, bytes)) return nullptr;
        const Identity identity = IdentityOf(info);
        const bool settled = NowNs() - identity.modifiedNs > kSettledNs;

        std::lock_guard<std::mutex> lock(mutex_);
        if (latest_ && latest_->identity == identity && latest_->bytes == bytes) {
            if (settled && !latest_->settled) {
                latest_ = std::make_shared<const ParsedFile>(identity, std::move(bytes), true);
            }
            return latest_;
        }
        // Parsed under the lock: readers racing for a new file parse it once.
        latest_ = std::make_shared<const ParsedFile>(identity, std::move(bytes), settled);
        return latest_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const ParsedFile> latest_;
};

ParsedFileCache& Cache() {
    // Freed when the module is unloaded, so loading it again leaks nothing.
    static ParsedFileCache cache;
    return cache;
}

// --- Writing ----------------------------------------------------------------

// Threads of this process take turns; other processes are kept out by an
// advisory lock on the folder, which, unlike the file, survives the rename.
std::mutex gWriteMutex;

class FolderLock {
public:
    explicit FolderLock(int folder) : folder_(folder) {
        for (;;) {
            locked_ = flock(folder_, LOCK_EX) == 0;
            if (locked_ || errno != EINTR) break;
        }
    }
    ~FolderLock() {
        if (locked_) flock(folder_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool ok() const { return locked_; }

private:
    int folder_;
    bool locked_ = false;
};

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Texts that would not read back as the one entry they are meant to be.
bool CanWrite(const char* section, const char* key, const char* value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    if (std::strchr(key, '=') != nullptr || std::strchr(section, ']') != nullptr) return false;
    const std::string_view trimmedKey = ini::TrimBlanks(key);
    return trimmedKey.empty() || trimmedKey.front() != '[';
}

bool StoreEntry(const std::string& path, const char* section, const char* key, const char* value) {
    const size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    const std::string tempName = "." + name + ".tmp";

    std::lock_guard<std::mutex> inProcess(gWriteMutex);
    FileDescriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) return false;  // the folder is never created
    FolderLock betweenProcesses(folder.get());
    if (!betweenProcesses.ok()) return false;

    // Read under the lock, so no other store is lost between read and rename.
    std::string bytes;
    struct stat old {};
    bool exists = false;
    {
        FileDescriptor file(openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.ok()) {
            exists = true;
            if (fstat(file.get(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
            if (!ReadAll(file.get(), old.st_size, bytes)) return false;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    // A read-only file is left alone, as on Windows (where root is no exception).
    if (exists && faccessat(folder.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return false;

    const std::string updated = ini::WithEntry(bytes, section, key, value);

    // A temp file left by a store that was killed is ours to replace.
    (void)unlinkat(folder.get(), tempName.c_str(), 0);
    FileDescriptor temp(openat(folder.get(), tempName.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!temp.ok()) return false;
    bool written = true;
    if (exists) {
        written = fchmod(temp.get(), old.st_mode & 07777) == 0;
        struct stat mine {};
        if (written && fstat(temp.get(), &mine) == 0 &&
            (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            fchown(temp.get(), old.st_uid, old.st_gid) != 0) {
            // Not permitted: the file stays ours, with the old permission bits.
        }
    }
    written = written && WriteAll(temp.get(), updated) && fsync(temp.get()) == 0 &&
              renameat(folder.get(), tempName.c_str(), folder.get(), name.c_str()) == 0;
    if (!written) {
        (void)unlinkat(folder.get(), tempName.c_str(), 0);
        return false;
    }
    // The rename itself is durable only once the folder is.
    (void)fsync(folder.get());
    return true;
}

}  // namespace

uint32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                        const char* path) {
    // The platform answers 0, not the default, when it is asked about nothing.
    if (section == nullptr || key == nullptr) return 0;
    if (path == nullptr) return static_cast<uint32_t>(defaultValue);
    try {
        const auto file = Cache().Get(PosixPath(path));
        if (!file) return static_cast<uint32_t>(defaultValue);
        return file->index.ReadInt(section, key, defaultValue);
    } catch (const std::bad_alloc&) {
        // Out of memory reads as a missing file, never as an exception.
        return static_cast<uint32_t>(defaultValue);
    }
}

bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
    // Deleting an entry or a section (a null value or key) is not needed here.
    if (section == nullptr || key == nullptr || value == nullptr || path == nullptr) return false;
    if (!CanWrite(section, key, value)) return false;
    try {
        return StoreEntry(PosixPath(path), section, key, value);
    } catch (const std::bad_alloc&) {
        return false;  // nothing stored; the old file stays whole
    }
}

}  // namespace platform
