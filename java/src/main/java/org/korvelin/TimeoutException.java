package org.korvelin;

/**
 * -4: no reply came within the client's timeout (a key that does not answer holds the daemon up
 * for about a second per transfer).
 */
public class TimeoutException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  TimeoutException(int code, String operation, Key key, Native.Cause failureCause) {
    super(code, operation, key, null, null, failureCause);
  }
}
