/* kivo_ws: a sample host of libkivo_net's websocket client, written against
 * kivo_net.h alone.
 *
 *   kivo_ws [-H name:value]... [-r retry_ms] URL
 *
 * Sends each line of standard input (without its newline) as one binary
 * message, prints every push of the server as "push: <bytes>" and every
 * callback ("connection: 0|1", "log: <text>", "traffic: <sent> <received>",
 * "retry: <error or none>"). After a connection or attempt ends it tries
 * again after retry_ms milliseconds (default 0: never). At the end of
 * standard input it closes the connection and exits. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kivo_net/kivo_net.h"

static int retry_ms = 0;
static pthread_mutex_t out_mu = PTHREAD_MUTEX_INITIALIZER;

static void Print(const char* prefix, const char* text, size_t len) {
  pthread_mutex_lock(&out_mu);
  fputs(prefix, stdout);
  fwrite(text, 1, len, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_unlock(&out_mu);
}

static void OnPush(void* ud, const uint8_t* data, uint32_t len) {
  (void)ud;
  Print("push: ", (const char*)data, len);
}
static void OnChanged(void* ud, int32_t state) {
  (void)ud;
  Print("connection: ", state == 0 ? "0" : "1", 1);
}
static void OnLog(void* ud, const char* text) {
  (void)ud;
  Print("log: ", text, strlen(text));
}
static void OnTraffic(void* ud, uint32_t sent, uint32_t received) {
  (void)ud;
  char buf[64];
  snprintf(buf, sizeof buf, "%u %u", sent, received);
  Print("traffic: ", buf, strlen(buf));
}
static int32_t OnRetry(void* ud, const char* error) {
  (void)ud;
  const char* e = error ? error : "none";
  Print("retry: ", e, strlen(e));
  return retry_ms;
}
static void OnLibraryLog(const char* level, const char* message) {
  fprintf(stderr, "%s %s\n", level, message);
}

static int Usage(void) {
  fprintf(stderr, "usage: kivo_ws [-H name:value]... [-r retry_ms] URL\n");
  return 2;
}

int main(int argc, char** argv) {
  WsHeader headers[32];
  char* owned[32];
  uint32_t count = 0;
  int opt;
  while ((opt = getopt(argc, argv, "H:r:")) != -1) {
    if (opt == 'H') {
      char* colon = strchr(optarg, ':');
      if (colon == NULL || count == 32) return Usage();
      owned[count] = strdup(optarg);
      owned[count][colon - optarg] = '\0';
      headers[count].name = owned[count];
      headers[count].value = owned[count] + (colon - optarg) + 1;
      while (*headers[count].value == ' ') headers[count].value++;
      count++;
    } else if (opt == 'r') {
      retry_ms = atoi(optarg);
    } else {
      return Usage();
    }
  }
  if (optind + 1 != argc) return Usage();

  char dir[] = "/tmp/kivo_ws-XXXXXX";
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  InitConfig init;
  memset(&init, 0, sizeof init);
  init.tarvex_params.domain_httpdns = "httpdns.invalid";
  init.tarvex_params.domain_netlog = "netlog.invalid";
  init.tarvex_params.app_id = "0";
  init.tarvex_params.device_id = "kivo_ws";
  init.tarvex_params.zelk_host_first = "";
  init.storage_path = dir;
  init.enable_http2 = true;
  init.enable_opaque_data_store = true;
  init.log_callback = OnLibraryLog;
  char* err = KivoNet_init(NULL, &init);
  if (err != NULL) {
    fprintf(stderr, "init: %s\n", err);
    KivoNet_Error_free(err);
    return 1;
  }

  WsConfig config;
  memset(&config, 0, sizeof config);
  config.url = argv[optind];
  config.ignore_offline_state = 1;
  config.headers = headers;
  config.header_count = count;
  WsCallbacks callbacks = {NULL, OnPush, OnChanged, OnLog, OnTraffic, OnRetry};
  KivoNetWsClient* client = KivoNet_WsClient_create(&config, &callbacks);
  if (client == NULL) {
    fprintf(stderr, "create failed\n");
    return 1;
  }
  err = KivoNet_WsClient_launch(client);
  if (err != NULL) {
    fprintf(stderr, "launch: %s\n", err);
    KivoNet_Error_free(err);
    return 1;
  }

  char* line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') --n;
    err = KivoNet_WsClient_send(client, (const uint8_t*)line, (uint32_t)n);
    if (err != NULL) {
      fprintf(stderr, "send: %s\n", err);
      KivoNet_Error_free(err);
    }
  }
  free(line);
  KivoNet_Error_free(KivoNet_WsClient_close(client));
  KivoNet_WsClient_destroy(client);
  for (uint32_t i = 0; i < count; ++i) free(owned[i]);
  return 0;
}
