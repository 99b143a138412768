package org.korvelin;

import com.sun.jna.ptr.IntByReference;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.UnaryOperator;

/**
 * A daemon's socket in a test's directory that answers each request with what {@code answer} makes
 * of it (null: no answer): its datagram socket, answering to the sender's address as the real
 * daemon does, or its stream socket ({@link #stream}).
 */
final class FakeDaemon implements AutoCloseable {
  final String path;
  final List<byte[]> requests = new CopyOnWriteArrayList<>();
  private final int fd;
  private final ServerSocketChannel server;
  private final Thread thread;
  private final UnaryOperator<byte[]> answer;

  FakeDaemon(Path directory, UnaryOperator<byte[]> answer) {
    this.path = directory.resolve("d").toString();
    this.answer = answer;
    this.server = null;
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

  private FakeDaemon(Path directory, UnaryOperator<byte[]> answer, ServerSocketChannel server)
      throws IOException {
    this.path = directory.resolve("s").toString();
    this.answer = answer;
    this.server = server;
    this.fd = -1;
    server.bind(UnixDomainSocketAddress.of(path));
    thread = new Thread(this::serveStream, "fake stream daemon");
    thread.setDaemon(true);
    thread.start();
  }

  /**
   * The daemon's stream socket: reads each request's 1024 bytes from a connection and writes the
   * answer's bytes. A stream has no lengths, so an answer of any other size than 1024 bytes ends
   * the connection after it, the way a client can tell it short.
   */
  static FakeDaemon stream(Path directory, UnaryOperator<byte[]> answer) throws IOException {
    return new FakeDaemon(
        directory, answer, ServerSocketChannel.open(StandardProtocolFamily.UNIX));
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

  private void serveStream() {
    for (; ; ) {
      try (SocketChannel connection = server.accept()) {
        serveConnection(connection);
      } catch (IOException closed) {
        if (!server.isOpen()) {
          return; // close() ends the loop
        }
      }
    }
  }

  private void serveConnection(SocketChannel connection) throws IOException {
    for (; ; ) {
      ByteBuffer request = ByteBuffer.allocate(1024);
      while (request.hasRemaining()) {
        if (connection.read(request) < 0) {
          return;
        }
      }
      requests.add(request.array());
      byte[] reply = answer.apply(request.array());
      if (reply == null) {
        continue;
      }
      ByteBuffer out = ByteBuffer.wrap(reply);
      while (out.hasRemaining()) {
        connection.write(out);
      }
      if (reply.length != 1024) {
        return;
      }
    }
  }

  @Override
  public void close() {
    if (server != null) {
      try {
        server.close();
      } catch (IOException ignored) {
        // the serving thread ends all the same
      }
    } else {
      Unix.sendTo(path, new byte[0]);
    }
    try {
      thread.join(10_000);
    } catch (InterruptedException interrupted) {
      Thread.currentThread().interrupt();
    }
    if (server == null) {
      Unix.LIBC.close(fd);
    } else {
      new java.io.File(path).delete();
    }
  }
}
