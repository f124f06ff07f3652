// registry.cpp: the registration database, one text file of `key = value`
// lines (see shell.h). Every call reads the file afresh, so a change made by
// another process (the lxreg tool) is seen at once; writers hold a lock file
// and rename a complete new file over the old one.
#include "platform/shell/shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MAX_OPEN_KEYS = 64;
constexpr size_t PATH_MAX_LEN = 4096;

struct open_key {
    HKEY handle;  // 0 = free slot
    char path[REG_MAX_KEY + 1];  // full key below the root, "" for the root itself
};

open_key open_keys[MAX_OPEN_KEYS];
HKEY next_key = 2;  // handles count up and wrap, so a closed one is not reused at once

// ---- names -----------------------------------------------------------------

bool same_char(char a, char b) {
    unsigned char x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    return x == y;
}

bool same_prefix(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!same_char(a[i], b[i])) return false;
    return true;
}

// A stored key of `len` bytes at `key` is `path` itself (1), lies below it
// (2), or neither (0). The root "" has every key below it.
int key_relation(const char* key, size_t len, const char* path) {
    size_t plen = std::strlen(path);
    if (plen == 0) return 2;
    if (len < plen || !same_prefix(key, path, plen)) return 0;
    if (len == plen) return 1;
    return key[plen] == '\\' ? 2 : 0;
}

// A key the file can hold: non-empty parts joined by single backslashes, no
// '=' and no control characters.
bool valid_key(const char* key, size_t len) {
    if (len == 0 || len > REG_MAX_KEY) return false;
    if (key[0] == '\\' || key[len - 1] == '\\') return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 32 || c == 127 || c == '=') return false;
        if (c == '\\' && i + 1 < len && key[i + 1] == '\\') return false;
    }
    return true;
}

bool valid_value(const char* value, size_t len) {
    if (len > REG_MAX_VALUE) return false;
    for (size_t i = 0; i < len; ++i)
        if (value[i] == '\n' || value[i] == '\r' || value[i] == '\0') return false;
    return true;
}

// The full path of `subkey` below the open key `key` into `out`.
LONG full_path(HKEY key, const char* subkey, char* out) {
    const char* base = nullptr;
    if (key == HKEY_CLASSES_ROOT) {
        base = "";
    } else {
        for (open_key& k : open_keys)
            if (k.handle != 0 && k.handle == key) base = k.path;
    }
    if (!base) return ERROR_BADKEY;
    size_t blen = std::strlen(base);
    size_t slen = subkey ? std::strlen(subkey) : 0;
    if (slen == 0) {
        std::memcpy(out, base, blen + 1);
        return ERROR_SUCCESS;
    }
    size_t total = blen + (blen ? 1 : 0) + slen;
    if (total > REG_MAX_KEY) return ERROR_INVALID_PARAMETER;
    size_t n = 0;
    std::memcpy(out, base, blen);
    n = blen;
    if (blen) out[n++] = '\\';
    std::memcpy(out + n, subkey, slen);
    out[total] = '\0';
    if (!valid_key(out, total)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// ---- the file ----------------------------------------------------------------

struct reg_file {
    char* text;   // the whole file, malloc'ed, NUL-terminated; null when absent
    size_t size;
};

struct reg_line {
    const char* start;  // the line as stored, without its end
    size_t length;
    const char* key;    // null when the line is not a valid `key = value`
    size_t key_length;
    const char* value;
    size_t value_length;
};

bool make_dirs(char* path) {
    // Creates every folder of `path` up to its last slash, owner-only.
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        int rc = mkdir(path, 0700);
        *p = '/';
        if (rc != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Reads the whole file. An absent file is an empty database.
LONG file_read(reg_file* f) {
    f->text = nullptr;
    f->size = 0;
    char path[PATH_MAX_LEN];
    if (!shell_reg_path(path, sizeof path)) return ERROR_BADDB;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_BADDB;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(REG_MAX_FILE)) {
        close(fd);
        return ERROR_BADDB;
    }
    size_t cap = static_cast<size_t>(st.st_size);
    char* text = static_cast<char*>(std::malloc(cap + 1));
    if (!text) {
        close(fd);
        return ERROR_OUTOFMEMORY;
    }
    size_t n = 0;
    while (n < cap) {
        ssize_t r = read(fd, text + n, cap - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            std::free(text);
            close(fd);
            return ERROR_BADDB;
        }
        if (r == 0) break;  // shrank meanwhile: take what is there
        n += static_cast<size_t>(r);
    }
    close(fd);
    text[n] = '\0';
    f->text = text;
    f->size = n;
    return ERROR_SUCCESS;
}

// Splits the next line off at *pos; false at the end.
bool next_line(const reg_file* f, size_t* pos, reg_line* line) {
    if (!f->text || *pos >= f->size) return false;
    const char* start = f->text + *pos;
    const char* end = static_cast<const char*>(std::memchr(start, '\n', f->size - *pos));
    size_t len = end ? static_cast<size_t>(end - start) : f->size - *pos;
    *pos += len + (end ? 1 : 0);
    line->start = start;
    line->length = len;
    line->key = nullptr;
    size_t body = len;
    if (body > 0 && start[body - 1] == '\r') --body;
    if (body > REG_MAX_LINE) return true;
    for (size_t i = 0; i + 3 <= body; ++i) {
        if (start[i] != ' ' || start[i + 1] != '=' || start[i + 2] != ' ') continue;
        const char* value = start + i + 3;
        size_t vlen = body - i - 3;
        if (valid_key(start, i) && valid_value(value, vlen)) {
            line->key = start;
            line->key_length = i;
            line->value = value;
            line->value_length = vlen;
        }
        break;
    }
    return true;
}

// Whether `path` exists: the root always; another key when it or a key below
// it has a line. *value (may be null) points at its own line's value.
bool find_key(const reg_file* f, const char* path, const reg_line** value, reg_line* holder) {
    if (value) *value = nullptr;
    if (path[0] == '\0') return true;
    bool exists = false;
    size_t pos = 0;
    reg_line line;
    while (next_line(f, &pos, &line)) {
        if (!line.key) continue;
        int rel = key_relation(line.key, line.key_length, path);
        if (rel == 0) continue;
        exists = true;
        if (rel == 1 && value && !*value) {
            *holder = line;
            *value = holder;
        }
    }
    return exists;
}

// ---- writing -------------------------------------------------------------------

struct out_buf {
    char* data;
    size_t size;
    size_t cap;
    bool failed;
};

void out_put(out_buf* o, const char* p, size_t n) {
    if (o->failed || n == 0) return;  // an empty line: no copy into a buffer not yet made
    if (o->size + n > REG_MAX_FILE) {
        o->failed = true;
        return;
    }
    if (o->size + n > o->cap) {
        size_t cap = o->cap ? o->cap * 2 : 4096;
        while (cap < o->size + n) cap *= 2;
        char* d = static_cast<char*>(std::realloc(o->data, cap));
        if (!d) {
            o->failed = true;
            return;
        }
        o->data = d;
        o->cap = cap;
    }
    std::memcpy(o->data + o->size, p, n);
    o->size += n;
}

void out_line(out_buf* o, const char* key, size_t klen, const char* value, size_t vlen) {
    out_put(o, key, klen);
    out_put(o, " = ", 3);
    out_put(o, value, vlen);
    out_put(o, "\n", 1);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What a write does to the lines of the file.
struct reg_change {
    const char* path;   // the key concerned
    const char* value;  // set: the new value; null: delete `path` and all below it
    size_t value_length;
    bool only_if_absent;  // set: leave an existing key as it is (RegCreateKey)
};

// Applies `change` under the lock file and renames the new file into place.
LONG file_change(const reg_change* change) {
    char path[PATH_MAX_LEN];
    char lock_path[PATH_MAX_LEN + 8];
    char temp_path[PATH_MAX_LEN + 32];
    if (!shell_reg_path(path, sizeof path)) return ERROR_CANTWRITE;
    std::snprintf(lock_path, sizeof lock_path, "%s.lock", path);
    std::snprintf(temp_path, sizeof temp_path, "%s.%ld.tmp", path, static_cast<long>(getpid()));
    if (!make_dirs(path)) return ERROR_CANTWRITE;
    int lock = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return ERROR_CANTWRITE;
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lock);
            return ERROR_CANTWRITE;
        }
    }
    reg_file f;
    LONG rc = file_read(&f);
    out_buf o = {nullptr, 0, 0, false};
    bool found = false;
    if (rc == ERROR_SUCCESS) {
        size_t plen = std::strlen(change->path);
        bool exists = find_key(&f, change->path, nullptr, nullptr);
        if (change->value && change->only_if_absent && exists) goto done;  // nothing to write
        if (!change->value && !exists) {
            rc = ERROR_BADKEY;
            goto done;
        }
        size_t pos = 0;
        reg_line line;
        while (next_line(&f, &pos, &line)) {
            int rel = line.key ? key_relation(line.key, line.key_length, change->path) : 0;
            if (change->value && rel == 1) {
                // The key keeps its stored spelling; a second line of it is dropped.
                if (!found) out_line(&o, line.key, line.key_length, change->value, change->value_length);
                found = true;
                continue;
            }
            if (!change->value && rel != 0) continue;
            out_put(&o, line.start, line.length);
            out_put(&o, "\n", 1);
        }
        if (change->value && !found) out_line(&o, change->path, plen, change->value, change->value_length);
        if (o.failed) {
            rc = ERROR_CANTWRITE;
            goto done;
        }
        int fd = open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            rc = ERROR_CANTWRITE;
            goto done;
        }
        bool ok = write_all(fd, o.data, o.size) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        if (!ok || rename(temp_path, path) != 0) {
            unlink(temp_path);
            rc = ERROR_CANTWRITE;
        }
    }
done:
    std::free(o.data);
    std::free(f.text);
    flock(lock, LOCK_UN);
    close(lock);
    return rc;
}

LONG open_handle(const char* path, HKEY* result) {
    for (open_key& k : open_keys) {
        if (k.handle != 0) continue;
        HKEY h = next_key;
        bool clash;
        do {  // skip the root and any handle still open
            h = h < 2 ? 2 : h;
            clash = false;
            for (const open_key& o : open_keys)
                if (o.handle == h) clash = true;
            if (clash) ++h;
        } while (clash);
        next_key = h + 1;
        k.handle = h;
        std::strcpy(k.path, path);
        *result = h;
        return ERROR_SUCCESS;
    }
    return ERROR_CANTOPEN;
}

LONG open_or_create(HKEY key, const char* subkey, HKEY* result, bool create) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = 0;
    char path[REG_MAX_KEY + 1];
    LONG rc = full_path(key, subkey, path);
    if (rc != ERROR_SUCCESS) return rc;
    if (create && path[0] != '\0') {
        reg_change c = {path, "", 0, true};
        rc = file_change(&c);
    } else {
        reg_file f;
        rc = file_read(&f);
        if (rc == ERROR_SUCCESS && !find_key(&f, path, nullptr, nullptr)) rc = ERROR_BADKEY;
        std::free(f.text);
    }
    if (rc != ERROR_SUCCESS) return rc;
    return open_handle(path, result);
}

}  // namespace

bool shell_reg_path(char* out, size_t size) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    int n;
    if (config && config[0] == '/') {
        n = std::snprintf(out, size, "%s/lx/reg.dat", config);
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return false;
        n = std::snprintf(out, size, "%s/.config/lx/reg.dat", home);
    }
    return n > 0 && static_cast<size_t>(n) < size;
}

LONG RegOpenKey(HKEY key, const char* subkey, HKEY* result) {
    return open_or_create(key, subkey, result, false);
}

LONG RegCreateKey(HKEY key, const char* subkey, HKEY* result) {
    return open_or_create(key, subkey, result, true);
}

LONG RegCloseKey(HKEY key) {
    for (open_key& k : open_keys) {
        if (k.handle != 0 && k.handle == key) {
            k.handle = 0;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_BADKEY;
}

LONG RegQueryValue(HKEY key, const char* subkey, char* value, LONG* size) {
    if (!value || !size || *size <= 0) return ERROR_INVALID_PARAMETER;
    LONG room = *size;
    value[0] = '\0';
    *size = 1;
    char path[REG_MAX_KEY + 1];
    LONG rc = full_path(key, subkey, path);
    if (rc != ERROR_SUCCESS) return rc;
    reg_file f;
    rc = file_read(&f);
    if (rc != ERROR_SUCCESS) return rc;
    reg_line holder;
    const reg_line* line = nullptr;
    if (!find_key(&f, path, &line, &holder)) {
        rc = ERROR_BADKEY;
    } else if (line) {
        LONG need = static_cast<LONG>(line->value_length + 1);
        if (need > room) {
            *size = need;
            rc = ERROR_CANTREAD;
        } else {
            std::memcpy(value, line->value, line->value_length);
            value[line->value_length] = '\0';
            *size = need;
        }
    }
    std::free(f.text);
    return rc;
}

LONG RegSetValue(HKEY key, const char* subkey, DWORD type, const char* value, DWORD length) {
    if (type != REG_SZ || !value) return ERROR_INVALID_PARAMETER;
    char path[REG_MAX_KEY + 1];
    LONG rc = full_path(key, subkey, path);
    if (rc != ERROR_SUCCESS) return rc;
    if (path[0] == '\0') return ERROR_INVALID_PARAMETER;  // the root holds no value
    size_t vlen = length ? length : std::strlen(value);
    if (length) {
        const void* nul = std::memchr(value, '\0', length);
        if (nul) vlen = static_cast<size_t>(static_cast<const char*>(nul) - value);
    }
    if (!valid_value(value, vlen)) return ERROR_INVALID_PARAMETER;
    reg_change c = {path, value, vlen, false};
    return file_change(&c);
}

LONG RegDeleteKey(HKEY key, const char* subkey) {
    if (!subkey || !subkey[0]) return ERROR_INVALID_PARAMETER;
    char path[REG_MAX_KEY + 1];
    LONG rc = full_path(key, subkey, path);
    if (rc != ERROR_SUCCESS) return rc;
    reg_change c = {path, nullptr, 0, false};
    return file_change(&c);
}

LONG shell_reg_list(const char* below, bool (*fn)(const char* key, const char* value, void* context),
                    void* context) {
    if (!below) below = "";
    reg_file f;
    LONG rc = file_read(&f);
    if (rc != ERROR_SUCCESS) return rc;
    char key[REG_MAX_KEY + 1];
    char value[REG_MAX_VALUE + 1];
    size_t pos = 0;
    reg_line line;
    while (next_line(&f, &pos, &line)) {
        if (!line.key || key_relation(line.key, line.key_length, below) == 0) continue;
        std::memcpy(key, line.key, line.key_length);
        key[line.key_length] = '\0';
        std::memcpy(value, line.value, line.value_length);
        value[line.value_length] = '\0';
        if (!fn(key, value, context)) break;
    }
    std::free(f.text);
    return ERROR_SUCCESS;
}
