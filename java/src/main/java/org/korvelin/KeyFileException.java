package org.korvelin;

/**
 * -8: the envelope key file is missing, unreadable or malformed.
 */
public class KeyFileException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  KeyFileException(int code, String operation, Key key, Native.Cause failureCause) {
    super(code, operation, key, null, null, failureCause);
  }
}
