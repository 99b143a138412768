package org.korvelin;

/**
 * A call did not succeed. Every failure of this package is a {@code KorvelinException} or one of
 * its subclasses, each carrying the library's result code and its text.
 *
 * <p>Unchecked, like {@link IllegalArgumentException}: a program decides where it wants to handle
 * a key that is absent or a daemon that is not running, and lets the rest propagate.
 */
public class KorvelinException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final int code;
  private final String text;
  private final String operation;
  private final Key key;
  private final Integer errno;
  private final String failureCause;
  private final String failureCauseText;

  /**
   * @param code the library's result code
   * @param operation the operation's name, or null for opening and settings
   * @param key the key the operation named, or null
   * @param detail what exactly was wrong with an argument, or null
   * @param errno the system's error number for a system failure (code -6) or a key file (code
   *     -8), or null
   * @param failureCause why the daemon answered 20022, as its status socket told, or null
   */
  KorvelinException(
      int code,
      String operation,
      Key key,
      String detail,
      Integer errno,
      Native.Cause failureCause) {
    super(message(code, operation, key, detail, errno, failureCause));
    this.code = code;
    this.text = Client.strerror(code);
    this.operation = operation;
    this.key = key;
    this.errno = errno;
    this.failureCause = failureCause == null ? null : failureCause.id();
    this.failureCauseText = failureCause == null ? null : failureCause.text();
  }

  /** The library's result code: 20022, -1 or one of its own failures below -1. */
  public int code() {
    return code;
  }

  /** The library's text for the code, as {@link Client#strerror(int)} gives it. */
  public String text() {
    return text;
  }

  /** The operation's name ({@code "read"}, {@code "host_call"}, ...), or null. */
  public String operation() {
    return operation;
  }

  /** The key the operation named, or null. */
  public Key key() {
    return key;
  }

  /**
   * The system's error number for a system failure (code -6) and a key file that cannot be used
   * (code -8), otherwise null.
   */
  public Integer errno() {
    return errno;
  }

  /**
   * For 20022, why, as the daemon's status socket tells it: a stable identifier such as {@code
   * "no-key"}, {@code "refused"} or {@code "envelope-failed"} (see the README); null when the
   * daemon did not tell (an older daemon or library, or no matching failure). Named apart from
   * {@link Throwable#getCause()}, which keeps its meaning (the exception that caused this one).
   */
  public String failureCause() {
    return failureCause;
  }

  /**
   * The daemon's sentence for {@link #failureCause()}, or null. The message carries it in place of
   * the result's text.
   */
  public String failureCauseText() {
    return failureCauseText;
  }

  private static String message(
      int code, String operation, Key key, String detail, Integer errno, Native.Cause cause) {
    StringBuilder out = new StringBuilder();
    if (operation != null) {
      out.append(operation);
      if (key != null) {
        out.append(" on key ").append(key.serial()).append(" model ").append(key.model());
      }
      out.append(": ");
    }
    String text = Client.strerror(code);
    if (cause != null) {
      out.append(cause.text()).append(" (").append(cause.id()).append(')');
    } else {
      out.append(detail == null ? text : detail + " (" + text + ")");
    }
    out.append(" [").append(code).append(']');
    if (errno != null) {
      out.append(" (errno ").append(errno).append(')');
    }
    return out.toString();
  }

  /**
   * The exception for a result code other than 0; {@code keyFile} is the key file in use, or
   * null.
   */
  static KorvelinException of(
      int code,
      String operation,
      Key key,
      Integer errno,
      Native.Cause failureCause,
      String keyFile) {
    Integer systemErrno = code == Native.E_SYSTEM ? errno : null;
    switch (code) {
      case Native.NO_KEY:
        return new NoKeyException(code, operation, key, failureCause);
      case Native.REFUSED:
        return new UnknownKindException(code, operation, key, failureCause);
      case Native.E_ARGUMENT:
        return new InvalidArgumentException(operation, key, null);
      case Native.E_NO_DAEMON:
        return new DaemonNotRunningException(code, operation, key, failureCause);
      case Native.E_TIMEOUT:
        return new TimeoutException(code, operation, key, failureCause);
      case Native.E_KEY_FILE:
        return new KeyFileException(code, operation, key, keyFile, errno, failureCause);
      case Native.E_BAD_REPLY:
        return new ReplyRefusedException(code, operation, key, failureCause);
      default:
        return new KorvelinException(code, operation, key, null, systemErrno, failureCause);
    }
  }
}
