package org.korvelin;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.ptr.IntByReference;
import java.nio.charset.StandardCharsets;

/**
 * Unix datagram sockets for the tests' fake daemon: Java 17 has stream sockets on Unix addresses
 * only, so the C library's calls are used through JNA.
 */
final class Unix {
  private Unix() {}

  interface C extends Library {
    int socket(int domain, int type, int protocol);

    int bind(int fd, byte[] address, int length);

    long recvfrom(int fd, byte[] buffer, long length, int flags, byte[] from, IntByReference fromLength);

    long sendto(int fd, byte[] buffer, long length, int flags, byte[] to, int toLength);

    int close(int fd);
  }

  static final C LIBC = Native.load("c", C.class);

  static final int AF_UNIX = 1;
  static final int SOCK_DGRAM = 2;
  static final int SOCK_CLOEXEC = 02000000;

  /** A sockaddr_un for a path name, and its length. */
  static byte[] address(String path) {
    byte[] name = path.getBytes(StandardCharsets.UTF_8);
    byte[] address = new byte[2 + name.length + 1];
    address[0] = (byte) AF_UNIX; // sa_family, little-endian
    System.arraycopy(name, 0, address, 2, name.length);
    return address;
  }

  static int datagramSocket() {
    int fd = LIBC.socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw new IllegalStateException("socket: errno " + Native.getLastError());
    }
    return fd;
  }

  /** Sends one datagram from a socket of its own (unbound) to {@code path}. */
  static void sendTo(String path, byte[] datagram) {
    int fd = datagramSocket();
    try {
      byte[] to = address(path);
      if (LIBC.sendto(fd, datagram, datagram.length, 0, to, to.length) < 0) {
        throw new IllegalStateException("sendto: errno " + Native.getLastError());
      }
    } finally {
      LIBC.close(fd);
    }
  }
}
