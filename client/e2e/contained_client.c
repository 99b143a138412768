/* A program of the library's as an application writes it: checks a key,
 * writes bytes to its memory and reads them back, on the socket that the
 * library chooses by itself. client_e2e runs it in network and mount
 * namespaces of its own, where a datagram reply cannot reach it.
 *   contained_client SERIAL MODEL ADDR HEX */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "client/korvelin.h"

static int Fail(const char* step, int result) {
  fprintf(stderr, "contained_client: %s: %s [%d]\n", step, korvelin_strerror(result), result);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: contained_client SERIAL MODEL ADDR HEX\n");
    return 2;
  }
  const korvelin_key key = {(uint32_t)strtoul(argv[1], NULL, 10),
                            (uint8_t)strtoul(argv[2], NULL, 10), 0, 0};
  const uint16_t addr = (uint16_t)strtoul(argv[3], NULL, 10);
  uint8_t data[32];
  size_t count = strlen(argv[4]) / 2;
  if (count == 0 || count > sizeof data) return 2;
  for (size_t i = 0; i < count; ++i) {
    unsigned byte = 0;
    if (sscanf(argv[4] + 2 * i, "%2x", &byte) != 1) return 2;
    data[i] = (uint8_t)byte;
  }
  korvelin_client* client = NULL;
  int result = korvelin_open(&client, NULL);
  if (result != KORVELIN_OK) return Fail("open", result);
  uint8_t back[32] = {0};
  int failed = 0;
  if ((result = korvelin_check(client, &key)) != KORVELIN_OK) {
    failed = Fail("check", result);
  } else if ((result = korvelin_write(client, &key, addr, data, count)) != KORVELIN_OK) {
    failed = Fail("write", result);
  } else if ((result = korvelin_read(client, &key, addr, back, count)) != KORVELIN_OK) {
    failed = Fail("read", result);
  } else {
    printf("read back ");
    for (size_t i = 0; i < count; ++i) printf("%02x", back[i]);
    printf("\n");
  }
  korvelin_close(client);
  return failed;
}
