/* The link library's C interface. Strings are NUL-terminated UTF-8; a NULL
 * string argument counts as "". Every returned string (results and error
 * messages) belongs to the caller and is released with gossway_free. On
 * failure a function stores a new message through its last parameter `err`
 * (when not NULL) and returns NULL, 0 or nothing; on success `err` is left
 * untouched, so initialise it to NULL. Time-outs are in milliseconds; 0 or
 * less selects the default. */
#ifndef GOSSWAY_H
#define GOSSWAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GOSSWAY_API __attribute__((visibility("default")))

typedef void (*gossway_log_callback)(int64_t handle, const char *line);

GOSSWAY_API void gossway_free(void *p);
GOSSWAY_API char *gossway_version(void);
GOSSWAY_API void gossway_set_log_callback(gossway_log_callback callback);
GOSSWAY_API void gossway_set_verbose(int on);
GOSSWAY_API void gossway_set_cache_dir(const char *dir);
GOSSWAY_API void gossway_set_derpmap_url(const char *url);
// A PEM file of certificates trusted beside the system's roots for the relay
// map and the relays (a private CA); NULL or empty: none.
GOSSWAY_API void gossway_set_ca_file(const char *path);
// 1 when the file can be used as that CA file; else 0 and *err says why (it
// is not a regular file, or other users could change it…).
GOSSWAY_API int gossway_check_ca_file(const char *path, char **err);

GOSSWAY_API char *gossway_genkey(void);
GOSSWAY_API char *gossway_key_info(const char *key, char **err);

GOSSWAY_API int gossway_classify_addr(const char *destination, char **err);
GOSSWAY_API char *gossway_parse_addr(const char *addr, char **err);
GOSSWAY_API char *gossway_resolve(const char *destination, int timeout_ms, char **err);
GOSSWAY_API char *gossway_expand_addr(const char *destination, int timeout_ms, char **err);

GOSSWAY_API int64_t gossway_forward_start(const char *destination, const char *client_key, int remote_port,
                                          int timeout_ms, int *local_port, char **err);
GOSSWAY_API char *gossway_forward_status(int64_t handle);
GOSSWAY_API char *gossway_forward_ping(int64_t handle, int timeout_ms, char **err);
GOSSWAY_API void gossway_forward_stop(int64_t handle);
GOSSWAY_API void gossway_shutdown(void);

GOSSWAY_API char *gossway_server_genkey(int timeout_ms, char **err);
GOSSWAY_API int64_t gossway_server_start(const char *identity, const char *allowed_clients, int serve_port,
                                         int target_port, int timeout_ms, char **err);
/* Like gossway_server_start, but each stream joins the Unix stream socket at
 * socket_path (an absolute path) instead of a TCP port of 127.0.0.1. In
 * allowed_clients, "*" alone admits every client key. */
GOSSWAY_API int64_t gossway_server_start_socket(const char *identity, const char *allowed_clients, int serve_port,
                                                const char *socket_path, int timeout_ms, char **err);
GOSSWAY_API int gossway_server_set_allowed(int64_t handle, const char *allowed_clients, char **err);
GOSSWAY_API char *gossway_server_status(int64_t handle);
GOSSWAY_API void gossway_server_stop(int64_t handle);

#ifdef __cplusplus
}
#endif

#endif /* GOSSWAY_H */
