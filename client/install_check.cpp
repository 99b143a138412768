// Built against the installed library by install_test.sh: the C++ layer is
// usable with nothing but the installed headers.
#include <korvelin.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  korvelin::Client client;
  if (argc != 2 || client.Open(argv[1]) != KORVELIN_OK) return 2;
  const korvelin::Key key = {900000, 3, 0, 0};
  const int result = client.Check(key);
  std::printf("%d %s\n", result, korvelin::ResultText(result));
  return result == KORVELIN_E_NO_DAEMON ? 0 : 1;
}
