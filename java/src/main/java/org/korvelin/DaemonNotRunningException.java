package org.korvelin;

/**
 * -3: no daemon listens on the socket.
 */
public class DaemonNotRunningException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  DaemonNotRunningException(int code, String operation, Key key, Native.Cause failureCause) {
    super(code, operation, key, null, null, failureCause);
  }
}
