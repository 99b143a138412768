package org.korvelin;

/**
 * 20022: the daemon answered, but no attached key with that serial number and model carried out
 * the operation. The key is absent, refused the operation (a wrong password on a read, for
 * example) or failed, or, for an enciphered request, the daemon could not decipher it.
 */
public class NoKeyException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  NoKeyException(int code, String operation, Key key, Native.Cause failureCause) {
    super(code, operation, key, null, null, failureCause);
  }
}
