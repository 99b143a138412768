package org.korvelin;

/** -2: an argument is out of range; nothing was sent. */
public class InvalidArgumentException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  InvalidArgumentException(String operation, Key key, String detail) {
    super(Native.E_ARGUMENT, operation, key, detail, null, null);
  }
}
