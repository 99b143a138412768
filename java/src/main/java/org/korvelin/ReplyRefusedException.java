package org.korvelin;

/**
 * -9: a reply came that does not belong to the request or fails authentication.
 */
public class ReplyRefusedException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  ReplyRefusedException(int code, String operation, Key key, Native.Cause failureCause) {
    super(code, operation, key, null, null, failureCause);
  }
}
