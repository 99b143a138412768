/* Built against the installed library by install_test.sh: the header, the
 * library and its dependencies are usable from C. */
#include <korvelin.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  korvelin_client* client = NULL;
  /* The library that was loaded is the one the header describes. */
  if (strcmp(korvelin_version(), KORVELIN_VERSION) != 0) {
    printf("library %s, header %s\n", korvelin_version(), KORVELIN_VERSION);
    return 3;
  }
  if (argc != 2 || korvelin_open(&client, argv[1]) != KORVELIN_OK) return 2;
  korvelin_key key = {900000, 3, 0, 0};
  const int result = korvelin_check(client, &key);
  korvelin_close(client);
  printf("%d %s\n", result, korvelin_strerror(result));
  return result == KORVELIN_E_NO_DAEMON ? 0 : 1;
}
