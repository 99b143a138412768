package org.korvelin;

import com.sun.jna.ptr.IntByReference;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.UnaryOperator;

/**
 * A daemon's socket in a test's directory that answers each request datagram with what {@code
 * answer} makes of it (null: no answer), to the sender's address as the real daemon does.
 */
final class FakeDaemon implements AutoCloseable {
  final String path;
  final List<byte[]> requests = new CopyOnWriteArrayList<>();
  private final int fd;
  private final Thread thread;
  private final UnaryOperator<byte[]> answer;

  FakeDaemon(Path directory, UnaryOperator<byte[]> answer) {
    this.path = directory.resolve("d").toString();
    this.answer = answer;
    fd = Unix.datagramSocket();
    byte[] address = Unix.address(path);
    if (Unix.LIBC.bind(fd, address, address.length) != 0) {
      Unix.LIBC.close(fd);
      throw new IllegalStateException("bind " + path);
    }
    thread = new Thread(this::serve, "fake daemon");
    thread.setDaemon(true);
    thread.start();
  }

  private void serve() {
    byte[] buffer = new byte[4096];
    byte[] from = new byte[128];
    for (; ; ) {
      IntByReference fromLength = new IntByReference(from.length);
      long n = Unix.LIBC.recvfrom(fd, buffer, buffer.length, 0, from, fromLength);
      if (n <= 0) {
        return; // an empty datagram from close() ends the loop
      }
      byte[] request = Arrays.copyOf(buffer, (int) n);
      requests.add(request);
      byte[] reply = answer.apply(request);
      if (reply != null) {
        Unix.LIBC.sendto(fd, reply, reply.length, 0, from, fromLength.getValue());
      }
    }
  }

  @Override
  public void close() {
    Unix.sendTo(path, new byte[0]);
    try {
      thread.join(10_000);
    } catch (InterruptedException interrupted) {
      Thread.currentThread().interrupt();
    }
    Unix.LIBC.close(fd);
  }
}
