// The C++ layer (C++20): checks a key, writes four bytes and reads them
// back.
//
//   c++ -std=c++20 read_write.cpp $(pkg-config --cflags --libs korvelin) -o read_write
//   ./read_write
//
// The key is an emulated one, serial 900000, model 3, password 0: as
// korvelin-keysim --key serial=900000,model=3 attaches it.
#include <korvelin.hpp>

#include <array>
#include <cstdint>
#include <cstdio>

int main() {
  korvelin::Client client;
  if (int result = client.Open(); result != KORVELIN_OK) {
    std::fprintf(stderr, "open: %s\n", korvelin::ResultText(result));
    return 1;
  }
  const korvelin::Key key = {.serial = 900000, .model = 3, .password = 0, .host_id = 0};
  const std::array<uint8_t, 4> data = {0xc0, 0xff, 0xee, 0x02};
  std::array<uint8_t, 4> back{};
  int result = client.Check(key);
  if (result == KORVELIN_OK) result = client.Write(key, 16, data);
  if (result == KORVELIN_OK) result = client.Read(key, 16, back);
  if (result != KORVELIN_OK) {
    std::fprintf(stderr, "%s [%d]\n", korvelin::ResultText(result), result);
    return 1;
  }
  std::printf("%02x%02x%02x%02x\n", back[0], back[1], back[2], back[3]);
  return back == data ? 0 : 1;
}
