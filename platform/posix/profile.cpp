// The settings file on POSIX: the profile text of IniText.h read through a
// cache, and written crash-safe under a lock that other processes honour.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "platform/CopyNames.h"
#include "platform/LockWaits.h"
#include "platform/platform.h"
#include "platform/posix/IniText.h"

namespace platform {
namespace {

// A file changed within this long before we read it may change again with
// the same size and time stamps (time stamps move in clock ticks), so its
// identity alone does not prove its content until then.
constexpr int64_t kSettledNs = 20'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;

// Symbolic links followed before giving up, as the system does.
constexpr int kMaxLinks = 40;

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;  // no one can set it back, unlike the modification time
    bool operator==(const Identity&) const = default;
};

int64_t Ns(const timespec& time) { return int64_t{time.tv_sec} * kSecondNs + time.tv_nsec; }

Identity IdentityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, Ns(info.st_mtim), Ns(info.st_ctim)};
}

// How much of a change the file's time stamps can hide: FAT keeps 2 s, and
// whole seconds (no nanoseconds at all) mean a file system that keeps those.
int64_t TimeStampGranularityNs(int fd, const struct stat& info) {
    struct statfs volume {};
    if (fstatfs(fd, &volume) == 0 && volume.f_type == MSDOS_SUPER_MAGIC) return 2 * kSecondNs;
    if (info.st_mtim.tv_nsec == 0 && info.st_ctim.tv_nsec == 0) return kSecondNs;
    return 0;
}

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Ns(now);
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

// Never blocks: a FIFO or a device in the file's place reads as no file.
int OpenRegularFile(int folder, const char* name, struct stat& info) {
    const int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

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

// The stored text as the old bytes around the splice, written from where
// they lie, with no copy of the whole. In place, the bytes before the splice
// are there already.
bool WriteSpliced(int fd, std::string_view old, const ini::Splice& splice, bool inPlace) {
    std::string_view parts[] = {inPlace ? std::string_view{} : old.substr(0, splice.from),
                                splice.inserted, old.substr(splice.to)};
    off_t at = inPlace ? static_cast<off_t>(splice.from) : 0;
    for (size_t i = 0; i < 3;) {
        iovec vec[3];
        int count = 0;
        for (size_t j = i; j < 3; ++j) {
            vec[count++] = {const_cast<char*>(parts[j].data()), parts[j].size()};
        }
        const ssize_t put = pwritev(fd, vec, count, at);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        at += put;
        auto done = static_cast<size_t>(put);
        while (i < 3 && done >= parts[i].size()) done -= parts[i++].size();
        if (i < 3) parts[i].remove_prefix(done);
    }
    return true;
}

// --- Reading ----------------------------------------------------------------

struct CachedFile {
    Identity identity;
    int64_t granularityNs = 0;
    int64_t readAtNs = 0;  // the bytes are the file's as of then, or later
    bool ours = false;     // this process stored it, under the folder lock
    std::string bytes;
    ini::Index index;
    CachedFile(const Identity& id, int64_t granularity, int64_t readAt, std::string content)
        : identity(id),
          granularityNs(granularity),
          readAtNs(readAt),
          bytes(std::move(content)),
          index(bytes) {}

    // Whether the identity alone vouches for the content. It does once the
    // bytes were read a whole time stamp after the file last changed: an
    // edit after that read gets a later stamp. The time of the check proves
    // nothing, as an edit in the read's own tick keeps the stamp. Our own
    // store vouches for it at once where time stamps are fine-grained; other
    // writers replace the file, which changes its identity.
    bool Trusted() const {
        if (ours && granularityNs == 0) return true;
        return readAtNs - std::max(identity.modifiedNs, identity.changedNs) >
               granularityNs + kSettledNs;
    }
};

// Creating a driver reads one entry; with thousands of cameras the file is
// parsed once, not once per driver, and a store hands over what it wrote.
class ParsedFileCache {
public:
    // false when there is no readable regular file at path.
    bool Read(const std::string& path, const char* section, const char* key, int32_t defaultValue,
              uint32_t& value) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return false;
        {
            std::shared_lock lock(mutex_);
            if (file_ && file_->identity == IdentityOf(info) && file_->Trusted()) {
                value = file_->index.ReadInt(section, key, defaultValue);
                return true;
            }
        }
        const int64_t readAt = NowNs();
        FileDescriptor file(OpenRegularFile(AT_FDCWD, path.c_str(), info));
        if (!file.ok()) return false;
        std::string bytes;
        if (!ReadAll(file.get(), info.st_size, bytes)) return false;
        const Identity identity = IdentityOf(info);

        std::unique_lock lock(mutex_);
        if (!file_ || file_->identity != identity || file_->bytes != bytes) {
            // Parsed under the lock: readers racing for a new file parse it once.
            file_ = std::make_unique<CachedFile>(identity, TimeStampGranularityNs(file.get(), info),
                                                 readAt, std::move(bytes));
        } else {
            file_->readAtNs = std::max(file_->readAtNs, readAt);
        }
        value = file_->index.ReadInt(section, key, defaultValue);
        return true;
    }

    // A store replaced the file that had identity before (and old bytes)
    // with the splice made, now at identity after, writing from writtenAtNs.
    void Stored(const Identity& before, std::string_view old, const ini::Splice& splice,
                const Identity& after, int64_t granularityNs, int64_t writtenAtNs,
                const char* section, const char* key, const char* value) {
        std::unique_lock lock(mutex_);
        const bool current =
            file_ && file_->identity == before && (file_->Trusted() || file_->bytes == old);
        if (!current || !file_->index.Stored(section, key, value)) {
            file_.reset();  // the next read parses the stored file
            return;
        }
        file_->bytes.replace(splice.from, splice.to - splice.from, splice.inserted);
        file_->identity = after;
        file_->granularityNs = granularityNs;
        file_->readAtNs = writtenAtNs;
        file_->ours = true;
    }

    void Forget() {
        std::unique_lock lock(mutex_);
        file_.reset();
    }

private:
    std::shared_mutex mutex_;
    std::unique_ptr<CachedFile> file_;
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
LockWaits gFolderLockWaits;  // in the turn of gWriteMutex
// Reused from store to store: a fresh buffer of the file's size costs page
// faults on every store.
std::string gReadBuffer;

class FolderLock {
public:
    explicit FolderLock(int folder) : folder_(folder) {}
    void Take(uint32_t waitMs) {
        const int64_t deadline = NowNs() + int64_t{waitMs} * 1'000'000;
        useconds_t pauseUs = 50;
        for (;;) {
            locked_ = flock(folder_, LOCK_EX | LOCK_NB) == 0;
            if (locked_ || (errno != EWOULDBLOCK && errno != EINTR) || NowNs() > deadline) break;
            usleep(pauseUs);
            pauseUs = std::min<useconds_t>(pauseUs * 2, 2000);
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

// Folders by what they are, not by a path that means another one from
// another current folder.
std::string FolderLockName(int folder) {
    struct stat info {};
    if (fstat(folder, &info) != 0) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Taken in the process's turn, with the ticket taken before it queued.
bool LockFolder(FolderLock& lock, int folder, uint64_t ticket) {
    const std::string name = FolderLockName(folder);
    const uint32_t waitMs = gFolderLockWaits.WaitMs(name, ticket);
    if (waitMs == LockWaits::kGiveUp) return false;
    lock.Take(waitMs);
    gFolderLockWaits.Waited(name, waitMs, lock.ok());
    return lock.ok();
}

// Copies a killed store left: no other store runs while we hold the lock,
// so every copy in the folder is one. Anything else of any name stays.
void RemoveLeftCopies(int folder, const std::string& name) {
    DIR* listing = fdopendir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        struct stat info {};
        if (IsCopyNameOf(entry->d_name, name) &&
            fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            (void)unlinkat(folder, entry->d_name, 0);
        }
    }
    closedir(listing);
}

// A new file under a name no one else has, written only by us.
int CreateCopy(int folder, const std::string& name, std::string& copyName) {
    const uint64_t seed =
        uint64_t{static_cast<uint32_t>(getpid())} << 32 ^ static_cast<uint64_t>(NowNs());
    for (int attempt = 0; attempt < 8; ++attempt) {
        copyName = CopyNameOf(name, NextCopyNumber(seed));
        const int fd = openat(folder, copyName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Texts that would not read back as the one entry they are meant to be.
bool CanWrite(const char* section, const char* key, const char* value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    if (std::strchr(key, '=') != nullptr || std::strchr(section, ']') != nullptr) return false;
    const std::string_view trimmedKey = ini::TrimBlanks(key);
    return trimmedKey.empty() || trimmedKey.front() != '[';
}

// The file a store changes: a symbolic link's target, so that settings kept
// on another volume stay there. An empty path when the links go round.
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
        target.resize(static_cast<size_t>(length));
        const size_t slash = path.rfind('/');
        if (target.front() == '/' || slash == std::string::npos) {
            path = std::move(target);
        } else {
            path.resize(slash + 1);
            path += target;
        }
    }
    return {};
}

// A read-only file is left alone, as on Windows, where root is no exception.
bool MayWrite(int folder, const char* name, const struct stat& info) {
    return (info.st_mode & 0222) != 0 && faccessat(folder, name, W_OK, AT_EACCESS) == 0;
}

bool StoreEntry(const std::string& linkPath, const char* section, const char* key,
                const char* value) {
    const std::string path = FollowLinks(linkPath);
    const size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;

    const uint64_t ticket = gFolderLockWaits.Ticket();
    std::lock_guard<std::mutex> inProcess(gWriteMutex);
    FileDescriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) return false;  // the folder is never created
    FolderLock betweenProcesses(folder.get());
    if (!LockFolder(betweenProcesses, folder.get(), ticket))
        return false;  // skipped: the speed holds in memory
    const int64_t writtenAt = NowNs();

    // Read under the lock, so no other store is lost between read and rename.
    std::string& bytes = gReadBuffer;
    bytes.clear();
    struct stat old {};
    FileDescriptor file(OpenRegularFile(folder.get(), name.c_str(), old));
    const bool exists = file.ok();
    if (!exists && errno != ENOENT) return false;
    if (exists &&
        (!ReadAll(file.get(), old.st_size, bytes) || !MayWrite(folder.get(), name.c_str(), old))) {
        return false;
    }
    const ini::Splice splice = ini::SpliceFor(bytes, section, key, value);
    RemoveLeftCopies(folder.get(), name);

    struct stat stored {};
    if (exists && old.st_nlink > 1) {
        // A hard link is kept by writing in place of the one file it names.
        FileDescriptor inPlace(
            openat(folder.get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const auto size =
            static_cast<off_t>(bytes.size() - (splice.to - splice.from) + splice.inserted.size());
        if (!inPlace.ok() || !WriteSpliced(inPlace.get(), bytes, splice, true) ||
            ftruncate(inPlace.get(), size) != 0 || fsync(inPlace.get()) != 0 ||
            fstat(inPlace.get(), &stored) != 0) {
            Cache().Forget();
            return false;
        }
    } else {
        std::string tempName;
        FileDescriptor temp(CreateCopy(folder.get(), name, tempName));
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
        written = written && WriteSpliced(temp.get(), bytes, splice, false) &&
                  fsync(temp.get()) == 0 &&
                  renameat(folder.get(), tempName.c_str(), folder.get(), name.c_str()) == 0;
        if (!written) {
            (void)unlinkat(folder.get(), tempName.c_str(), 0);
            return false;
        }
        // The rename itself is durable only once the folder is.
        (void)fsync(folder.get());
        // After the rename, which sets the status-change time.
        if (fstat(temp.get(), &stored) != 0) {
            Cache().Forget();
            return true;
        }
    }
    Cache().Stored(IdentityOf(old), bytes, splice, IdentityOf(stored),
                   TimeStampGranularityNs(folder.get(), stored), writtenAt, section, key, value);
    return true;
}

}  // namespace

uint32_t ReadProfileInt(const char* section, const char* key, int32_t defaultValue,
                        const char* path) {
    // The platform answers 0, not the default, when it is asked about nothing.
    if (section == nullptr || key == nullptr) return 0;
    if (path == nullptr) return static_cast<uint32_t>(defaultValue);
    try {
        uint32_t value = 0;
        if (!Cache().Read(PosixPath(path), section, key, defaultValue, value))
            return static_cast<uint32_t>(defaultValue);
        return value;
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
