// The cache file's write: the pickle goes to a temporary beside the cache
// file and replaces it, so the cache path only ever holds a complete file.
// Here are the temporaries' names, the lock each writer holds on its own,
// the removal of the ones killed writers left, and the fsyncs that make the
// replace durable. It touches the cache file's folder only (through the
// namespace's os and pickle, the kept built-in open, and POSIX calls for the
// locks, the listing and the folder's descriptor), nothing of the instance.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/function.hpp"
#include "native/state.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {

veltrane::OnceStored<py::object> kept::cache_opener;

namespace {

const Name n_os{"os"};
const Name n_pickle{"pickle"};
const Name n_path{"path"};
const Name n_join{"join"};
const Name n_dirname{"dirname"};
const Name n_basename{"basename"};
const Name n_fsdecode{"fsdecode"};
const Name n_fsencode{"fsencode"};
const Name n_replace{"replace"};
const Name n_unlink{"unlink"};
const Name n_urandom{"urandom"};
const Name n_fsync{"fsync"};
const Name n_hex{"hex"};
const Name n_fileno{"fileno"};
const Name n_close{"close"};
const Name n_open{"open"};
const Name n_o_rdonly{"O_RDONLY"};
const Name n_o_directory{"O_DIRECTORY"};
const Name n_curdir{"curdir"};
const Name n_errno{"errno"};
const Name n_strerror{"strerror"};
const Name n_flush{"flush"};
const Name n_dump{"dump"};

// Each writer holds an exclusive flock on its temporary from just after
// creating it until the file has replaced the cache or been removed. A
// temporary whose lock can be taken has no live writer: it was left by one
// that was killed, and the next write removes it.

// The path as the file system sees it (os.fsencode).
std::string fs_bytes(py::handle path) {
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) {
        veltrane::throw_python_error();
    }
    py::object bytes = owned_or_throw(converted);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) {
        veltrane::throw_python_error();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

int descriptor_of(py::handle file) {
    int fd = PyObject_AsFileDescriptor(file.ptr());
    if (fd < 0) {
        veltrane::throw_python_error();
    }
    return fd;
}

// Takes the exclusive lock on a temporary just created, named by `path`
// relative to the folder descriptor `at` (AT_FDCWD: as a plain path). False
// when the name is lost: another write's removal of stale temporaries took
// the lock in the moment between creation and locking (it holds it, or has
// removed the file already).
bool lock_new_temporary(int fd, int at, const std::string& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) {
            return false;
        }
        PyErr_SetFromErrno(PyExc_OSError);
        veltrane::throw_python_error();
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0) {
        return true;  // nothing to tell; the replace reports a real problem
    }
    if (::fstatat(at, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno != ENOENT;
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The temporaries of one cache file are named
// ".<stem><separator><16 hex digits>.tmp": the cache file's own name and "."
// while that fits the folder. A name the folder takes whose temporary would not
// fit gets 16 hex digits of a hash of the name and "-" (where the first shape
// always has ".", so no name has both shapes), a fixed 38 bytes. A name the
// folder refuses keeps the first shape, so that the temporary fails as opening
// the cache file would.
struct TemporaryNames {
    std::string stem;
    char separator;
};

constexpr std::size_t token_size = 16;
constexpr std::string_view temporary_suffix = ".tmp";

// The longest file name the folder takes, in bytes: NAME_MAX when it cannot
// tell (a missing folder fails the write anyway), no bound when it has none.
std::size_t longest_name(const std::string& directory) {
    errno = 0;
    long limit = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (limit > 0) {
        return static_cast<std::size_t>(limit);
    }
    return limit < 0 && errno == 0 ? std::numeric_limits<std::size_t>::max() : NAME_MAX;
}

// 64-bit FNV-1a: stable across processes and builds, as a later write that
// recognises a killed writer's leftover needs. A collision of two names in
// one folder only lets each remove the other's dead writers' leftovers.
std::string hex_hash(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 0x100000001b3u;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) {
        text[static_cast<std::size_t>(i)] = digits[hash & 0xf];
    }
    return text;
}

TemporaryNames temporary_names(const std::string& directory, const std::string& base) {
    constexpr std::size_t added = 1 + 1 + token_size + temporary_suffix.size();
    std::size_t limit = longest_name(directory);
    if (base.size() > limit || base.size() + added <= limit) {
        return {base, '.'};
    }
    return {hex_hash(base), '-'};
}

// Whether `name` has the shape of a temporary of these names.
bool is_temporary_of(const std::string& name, const TemporaryNames& names) {
    const std::string& stem = names.stem;
    if (name.size() != 1 + stem.size() + 1 + token_size + temporary_suffix.size() || name[0] != '.' ||
        name.compare(1, stem.size(), stem) != 0 || name[1 + stem.size()] != names.separator ||
        name.compare(name.size() - temporary_suffix.size(), temporary_suffix.size(), temporary_suffix) != 0) {
        return false;
    }
    for (std::size_t i = 2 + stem.size(); i < 2 + stem.size() + token_size; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Removes the temporaries of this cache file that no live writer holds.
// Failures are left alone: a leftover costs disk space, never correctness.
void remove_stale_temporaries(const std::string& directory, const TemporaryNames& names) {
    DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        std::string name(entry->d_name);
        if (is_temporary_of(name, names)) {
            candidates.push_back(std::move(name));
        }
    }
    int dir_fd = ::dirfd(listing);
    for (const std::string& name : candidates) {
        // No symlink is followed and no FIFO or device waited on.
        int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        // The lock taken: no writer holds the file. Only regular files are removed.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

// A temporary is named by its joined path, `os.path.join(directory, name)`,
// while that fits PATH_MAX. Where only the cache path does (its name is
// shorter than the temporary's), the temporary is named relative to a
// descriptor of the folder, so that every cache path open(path, "wb") takes
// gets its tables. O_PATH: the descriptor serves only to name entries by.
class Folder {
public:
    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // On failure, the error that open(cache_full_path, "wb") gives: the folder's
    // path is a prefix of the cache path, resolved in the same way.
    void open(const std::string& directory, py::handle cache_full_path) {
        fd_ = ::open(directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, cache_full_path.ptr());
            veltrane::throw_python_error();
        }
    }

private:
    int fd_ = -1;
};

bool fits_path_max(const std::string& path) { return path.size() < PATH_MAX; }

// open()'s opener for a name relative to the folder: (folder fd, name, flags).
py::object open_in_folder(const veltrane::NativeCall& call) {
    int folder = static_cast<int>(PyLong_AsLong(call[0].ptr()));
    if (folder == -1 && PyErr_Occurred()) {
        veltrane::throw_python_error();
    }
    int flags = static_cast<int>(PyLong_AsLong(call[2].ptr()));
    if (flags == -1 && PyErr_Occurred()) {
        veltrane::throw_python_error();
    }
    std::string name = fs_bytes(call[1]);
    // open()'s own mode; interrupted by a signal, tried again as os.open is once the handlers have run.
    int fd;
    while ((fd = ::openat(folder, name.c_str(), flags, 0666)) < 0 && errno == EINTR) {
        if (PyErr_CheckSignals() < 0) {
            veltrane::throw_python_error();
        }
    }
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, call[1].ptr());
        veltrane::throw_python_error();
    }
    return owned_or_throw(PyLong_FromLong(fd));
}

py::object opener_for(const Folder& folder) {
    py::handle opener = kept::cache_opener.get([] {
        return veltrane::make_function({.name = "open_in_folder",
                                        .qualname = "open_in_folder",
                                        .parameters = {"folder", "name", "flags"},
                                        .work = open_in_folder},
                                       py::str("veltrane.tablehaul"), py::dict());
    });
    py::object fd = owned_or_throw(PyLong_FromLong(folder.fd()));
    return owned_or_throw(PyMethod_New(opener.ptr(), fd.ptr()));
}

// open(temp_path, "xb"). When it fails for a reason that opening the cache
// file itself would share (a missing folder, no permission, a name too
// long), the error is the one that open(cache_full_path, "wb") gives: the
// same type, errno and text, naming the cache file; the temporary's error is
// not its context. A temporary that already exists keeps its own error.
py::object create_temporary(py::handle temp_path, const Folder& folder, py::handle cache_full_path) {
    std::optional<std::pair<py::object, py::object>> refused;  // errno, strerror
    py::object file = try_except(
        [&] {
            if (folder.is_open()) {
                return builtins().open(temp_path, "xb", py::arg("opener") = opener_for(folder));
            }
            return builtins().open(temp_path, "xb");
        },
        [](py::handle exception) {
            if (!veltrane::exception_matches(exception, PyExc_OSError)) {
                return false;
            }
            py::object number = exception.attr(n_errno);
            if (!PyLong_Check(number.ptr())) {
                return false;
            }
            long value = PyLong_AsLong(number.ptr());
            if (value == -1 && PyErr_Occurred()) {
                veltrane::throw_python_error();
            }
            return value != EEXIST;
        },
        [&](py::handle exception) {
            refused.emplace(exception.attr(n_errno), exception.attr(n_strerror));
            return py::object();
        });
    if (refused) {
        py::handle os_error = PyExc_OSError;
        veltrane::raise_exception(os_error(refused->first, refused->second, cache_full_path));
    }
    return file;
}

// os.open(directory, os.O_RDONLY | os.O_DIRECTORY), os.fsync, os.close: the
// folder's entry for the new name reaches the disk.
void sync_directory(py::handle os, py::handle directory) {
    py::object folder = truthy(directory) ? py::reinterpret_borrow<py::object>(directory) : os.attr(n_curdir);
    py::object flags = os.attr(n_o_rdonly) | os.attr(n_o_directory);
    py::object fd = os.attr(n_open)(folder, flags);
    try_except(
        [&] { os.attr(n_fsync)(fd); }, PyExc_BaseException,
        [&](py::handle) {
            try_except([&] { os.attr(n_close)(fd); }, PyExc_BaseException, [](py::handle) {});
            return veltrane::reraise;
        });
    os.attr(n_close)(fd);
}

struct Temporary {
    py::object path;  // the joined path, or the name in the folder when `folder` is open
    py::object file;
};

// The folder's descriptor as the dir_fd arguments of os take it.
py::object folder_argument(const Folder& folder) { return owned_or_throw(PyLong_FromLong(folder.fd())); }

// os.unlink(temp_path), whatever it raises: the original failure stands, and
// a leftover that cannot be removed is secondary.
void unlink_quietly(py::handle os, const Temporary& temporary, const Folder& folder) {
    try_except(
        [&] {
            if (folder.is_open()) {
                os.attr(n_unlink)(temporary.path, py::arg("dir_fd") = folder_argument(folder));
            } else {
                os.attr(n_unlink)(temporary.path);
            }
        },
        PyExc_BaseException, [](py::handle) {});
}

// A new temporary beside the cache file, created and locked. A lost name is
// given up for a new one; after a few such losses the replace reports what
// is wrong.
Temporary create_locked_temporary(py::handle os, py::handle path, py::handle directory, py::handle base,
                                  const TemporaryNames& names, Folder& folder, py::handle cache_full_path) {
    Temporary temporary;
    for (int attempt = 0;; ++attempt) {
        py::object token = os.attr(n_urandom)(8).attr(n_hex)();
        // The temporary's name takes the path's own type: a bytes cache path stays bytes.
        py::object stem = names.separator == '.' ? os.attr(n_fsdecode)(base) : py::str(names.stem);
        py::object temp_name = join_text({py::str("."), stem, py::str(std::string(1, names.separator)), token,
                                          py::str(std::string(temporary_suffix))});
        if (PyBytes_Check(base.ptr())) {
            temp_name = os.attr(n_fsencode)(temp_name);
        }
        temporary.path = path.attr(n_join)(directory, temp_name);
        // A joined path too long for a cache path that fits: the name alone, in the folder.
        if (folder.is_open() ||
            (!fits_path_max(fs_bytes(temporary.path)) && fits_path_max(fs_bytes(cache_full_path)))) {
            if (!folder.is_open()) {
                folder.open(fs_bytes(directory), cache_full_path);
            }
            temporary.path = temp_name;
        }
        temporary.file = create_temporary(temporary.path, folder, cache_full_path);
        bool kept = try_except(
            [&] {
                return lock_new_temporary(descriptor_of(temporary.file), folder.is_open() ? folder.fd() : AT_FDCWD,
                                          fs_bytes(temporary.path));
            },
            PyExc_BaseException,
            [&](py::handle) {
                try_except([&] { temporary.file.attr(n_close)(); }, PyExc_BaseException, [](py::handle) {});
                unlink_quietly(os, temporary, folder);
                return veltrane::reraise;
            });
        if (kept || attempt == 3) {
            return temporary;
        }
        temporary.file.attr(n_close)();
    }
}

}  // namespace

// Writes the pickle to a new file beside the cache and moves it into place,
// then makes the move durable. On any failure, a BaseException too, the
// temporary is removed.
void write_cache_atomically(const Namespace& g, py::handle cache_full_path, py::handle dataframes) {
    py::object os = g[n_os];
    py::object path = os.attr(n_path);
    py::object directory = path.attr(n_dirname)(cache_full_path);
    py::object base = path.attr(n_basename)(cache_full_path);
    std::string directory_bytes = fs_bytes(directory);
    TemporaryNames names = temporary_names(directory_bytes, fs_bytes(base));
    Folder folder;
    Temporary temporary = create_locked_temporary(os, path, directory, base, names, folder, cache_full_path);
    try_except(
        [&] {
            with_statement(temporary.file, [&](py::handle handle) {
                // Ours is safe from this: its lock is held.
                remove_stale_temporaries(directory_bytes, names);
                g[n_pickle].attr(n_dump)(dataframes, handle);
                handle.attr(n_flush)();
                py::object fsync = os.attr(n_fsync);
                fsync(handle.attr(n_fileno)());
                // Still under the lock, so no other write can take the temporary for a stale one.
                if (folder.is_open()) {
                    py::object fd = folder_argument(folder);
                    os.attr(n_replace)(temporary.path, base, py::arg("src_dir_fd") = fd, py::arg("dst_dir_fd") = fd);
                } else {
                    os.attr(n_replace)(temporary.path, cache_full_path);
                }
                sync_directory(os, directory);
            });
        },
        PyExc_BaseException,
        [&](py::handle) {
            unlink_quietly(os, temporary, folder);
            return veltrane::reraise;
        });
}

}  // namespace tablehaul
