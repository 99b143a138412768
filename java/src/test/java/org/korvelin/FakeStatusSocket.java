package org.korvelin;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The daemon's status socket in a test's directory: every connection gets {@code document} and is
 * closed, as the daemon answers.
 */
final class FakeStatusSocket implements AutoCloseable {
  private final ServerSocketChannel server;
  private final Thread thread;
  private final byte[] document;
  private final AtomicInteger served = new AtomicInteger();

  FakeStatusSocket(Path path, String document) throws IOException {
    this.document = document.getBytes(StandardCharsets.UTF_8);
    server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
    server.bind(UnixDomainSocketAddress.of(path));
    thread = new Thread(this::serve, "fake status socket");
    thread.setDaemon(true);
    thread.start();
  }

  private void serve() {
    for (; ; ) {
      try (SocketChannel peer = server.accept()) {
        ByteBuffer out = ByteBuffer.wrap(document);
        while (out.hasRemaining()) {
          peer.write(out);
        }
        served.incrementAndGet();
      } catch (IOException closed) {
        return; // close() ends the loop
      }
    }
  }

  /** How many connections got the document. */
  int served() {
    return served.get();
  }

  @Override
  public void close() throws IOException {
    server.close();
    try {
      thread.join(10_000);
    } catch (InterruptedException interrupted) {
      Thread.currentThread().interrupt();
    }
  }
}
