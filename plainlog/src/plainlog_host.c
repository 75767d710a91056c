/*
 * A host program for tests: loads libplainlog.so with dlopen and runs the
 * commands read from standard input, one per line, printing one result line
 * per command:
 *   open <dir> <name> <version|-> <key id|-> <public key|->   -> "<rc> <handle number>"
 *   write <h> <unix seconds> <text>      (the record is the text and "\n") -> "<rc> <errno>"
 *   write2 <h> <unix seconds> <text>
 *   flush <h>
 *   close <h>                                                  -> "ok"
 *   mask <text>                                                -> the masked text
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plainlog/src/plainlog.h"

typedef int32_t (*open_fn)(const char*, const char*, const char*, const char*, const char*, void**);
typedef int32_t (*write_fn)(void*, int64_t, const uint8_t*, size_t);
typedef int32_t (*flush_fn)(void*);
typedef void (*close_fn)(void*);
typedef void (*mask_fn)(uint8_t*, size_t);

static const char* opt(const char* s) { return strcmp(s, "-") == 0 ? NULL : s; }

int main(void) {
  void* lib = dlopen(PLAINLOG_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  open_fn open_writer = (open_fn)dlsym(lib, "tavi_plainlog_encrypted_new");
  write_fn write1 = (write_fn)dlsym(lib, "tavi_plainlog_write");
  write_fn write2 = (write_fn)dlsym(lib, "tavi_plainlog_write2");
  flush_fn flush = (flush_fn)dlsym(lib, "tavi_plainlog_flush");
  close_fn close_writer = (close_fn)dlsym(lib, "tavi_plainlog_close");
  mask_fn mask = (mask_fn)dlsym(lib, "tavi_plainlog_desensitize_str");
  if (!open_writer || !write1 || !write2 || !flush || !close_writer || !mask) {
    fprintf(stderr, "dlsym failed\n");
    return 2;
  }

  void* handles[64] = {0};
  int count = 0;
  char line[70000];
  while (fgets(line, sizeof line, stdin)) {
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = '\0';
    char cmd[16] = {0};
    int used = 0;
    if (sscanf(line, "%15s %n", cmd, &used) < 1) continue;
    char* rest = line + used;
    if (strcmp(cmd, "open") == 0) {
      char dir[4096], name[256], version[512], key_id[256], key[256];
      if (sscanf(rest, "%4095s %255s %511s %255s %255s", dir, name, version, key_id, key) != 5 || count == 64) {
        printf("bad\n");
      } else {
        void* h = NULL;
        int32_t rc = open_writer(dir, name, opt(version), opt(key_id), opt(key), &h);
        if (rc == 0) handles[count] = h;
        printf("%d %d\n", (int)rc, rc == 0 ? count++ : -1);
      }
    } else if (strcmp(cmd, "write") == 0 || strcmp(cmd, "write2") == 0) {
      int h = -1;
      long long t = 0;
      int off = 0;
      if (sscanf(rest, "%d %lld %n", &h, &t, &off) < 2 || h < 0 || h >= count) {
        printf("bad\n");
      } else {
        char* text = rest + off;
        size_t len = strlen(text);
        text[len] = '\n';
        errno = 0;
        int32_t rc = (cmd[5] == '2' ? write2 : write1)(handles[h], (int64_t)t, (const uint8_t*)text, len + 1);
        printf("%d %d\n", (int)rc, rc == 1 ? errno : 0);
      }
    } else if (strcmp(cmd, "flush") == 0 || strcmp(cmd, "close") == 0) {
      int h = atoi(rest);
      if (h < 0 || h >= count) {
        printf("bad\n");
      } else if (cmd[0] == 'f') {
        printf("%d 0\n", (int)flush(handles[h]));
      } else {
        close_writer(handles[h]);
        handles[h] = NULL;
        printf("ok\n");
      }
    } else if (strcmp(cmd, "mask") == 0) {
      mask((uint8_t*)rest, strlen(rest));
      printf("%s\n", rest);
    } else {
      printf("bad\n");
    }
    fflush(stdout);
  }
  dlclose(lib);
  return 0;
}
