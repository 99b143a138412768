package org.korvelin;

/**
 * -1: the daemon does not serve the request kind.
 */
public class UnknownKindException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  UnknownKindException(int code, String operation, Key key, Native.Cause failureCause) {
    super(code, operation, key, null, null, failureCause);
  }
}
