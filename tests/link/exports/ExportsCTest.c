/* The C interface used from C, through the shared library. */
#include "link/exports/gossway.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                                                                   \
    do {                                                                                                              \
        if (!(cond)) {                                                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                  \
            ++failures;                                                                                               \
        }                                                                                                             \
    } while (0)

/* The decoded string value of a member of a compact JSON object; NULL when absent. */
static char *member(const char *json, const char *name)
{
    char key[64];
    snprintf(key, sizeof key, "\"%s\":\"", name);
    const char *p = strstr(json, key);
    if (!p)
        return NULL;
    p += strlen(key);
    char *out = malloc(strlen(p) + 1);
    size_t n = 0;
    while (*p && *p != '"') {
        if (*p == '\\') {
            ++p;
            switch (*p) {
            case 'n': out[n++] = '\n'; break;
            case 't': out[n++] = '\t'; break;
            default: out[n++] = *p; break;
            }
            ++p;
            continue;
        }
        out[n++] = *p++;
    }
    out[n] = '\0';
    return out;
}

static void key_info_of_the_file_gives_back_the_same_members(void)
{
    char *generated = gossway_genkey();
    CHECK(generated != NULL);
    char *file = member(generated, "file");
    CHECK(file != NULL && file[strlen(file) - 1] == '\n');
    char *err = NULL;
    char *info = gossway_key_info(file, &err);
    CHECK(info != NULL);
    CHECK(err == NULL);
    const char *names[] = {"private", "public", "disco", "file"};
    for (int i = 0; i < 4; ++i) {
        char *a = member(generated, names[i]);
        char *b = member(info, names[i]);
        CHECK(a != NULL && b != NULL && strcmp(a, b) == 0);
        free(a);
        free(b);
    }
    CHECK(strcmp(info, generated) == 0);
    free(file);
    gossway_free(info);
    gossway_free(generated);
}

static void the_version_is_well_formed(void)
{
    char *v = gossway_version();
    CHECK(v != NULL);
    CHECK(strncmp(v, "{\"arch\":\"", 9) == 0);
    CHECK(v[strlen(v) - 1] == '}');
    const char *order[] = {"\"arch\":\"", "\"bridge\":\"0.1.0\"", "\"go\":\"", "\"gossway\":\"", "\"os\":\"linux\""};
    const char *at = v;
    for (int i = 0; i < 5; ++i) {
        const char *found = strstr(at, order[i]);
        CHECK(found != NULL);
        if (found)
            at = found;
    }
    CHECK(strchr(v, ' ') == NULL || strstr(v, "\"go\":\"") != NULL);
    gossway_free(v);
}

static void failures_fill_the_error_and_successes_leave_it(void)
{
    char *err = NULL;
    CHECK(gossway_key_info(NULL, &err) == NULL);
    CHECK(err != NULL && strcmp(err, "empty private key") == 0);
    gossway_free(err);

    err = NULL;
    CHECK(gossway_key_info("privkey:00", &err) == NULL);
    CHECK(err != NULL && strcmp(err, "parsing private key: key hex has the wrong size, got 2 want 64") == 0);
    gossway_free(err);

    err = NULL;
    CHECK(gossway_classify_addr("localhost", &err) == 0);
    CHECK(err != NULL);
    gossway_free(err);

    err = NULL;
    CHECK(gossway_forward_start("x", "", 70000, 0, NULL, &err) == 0);
    CHECK(err != NULL && strcmp(err, "invalid remote port 70000") == 0);
    gossway_free(err);

    err = NULL;
    CHECK(gossway_server_set_allowed(99, "", &err) == 0);
    CHECK(err != NULL && strcmp(err, "unknown server handle") == 0);
    gossway_free(err);

    /* A NULL out-parameter drops the message. */
    CHECK(gossway_key_info("", NULL) == NULL);

    char sentinel = 0;
    err = &sentinel;
    char *generated = gossway_genkey();
    char *priv = member(generated, "private");
    char *info = gossway_key_info(priv, &err);
    CHECK(info != NULL);
    CHECK(err == &sentinel);
    CHECK(gossway_classify_addr("example.com", &err) == 2);
    CHECK(err == &sentinel);
    free(priv);
    gossway_free(info);
    gossway_free(generated);
    gossway_free(NULL);
}

int main(void)
{
    key_info_of_the_file_gives_back_the_same_members();
    the_version_is_well_formed();
    failures_fill_the_error_and_successes_leave_it();
    gossway_shutdown();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
