package org.korvelin;

import java.util.Objects;

/**
 * -8: the envelope key file is missing, unreadable or malformed. The message names the file and
 * why it cannot be used, with the next step, and {@link #errno()} tells why as the system's
 * error number: 2 (ENOENT) no such file, 13 (EACCES) permission denied, 22 (EINVAL) contents that
 * are not 32 hex digits. For example {@code envelope key file /etc/korvelin/envelope.key:
 * permission denied; run as root or join the group korvelin (...) [-8] (errno 13)}.
 */
public class KeyFileException extends KorvelinException {
  private static final long serialVersionUID = 1L;

  // Linux's numbers, as the library leaves them in errno.
  private static final int EPERM = 1;
  private static final int ENOENT = 2;
  private static final int EACCES = 13;
  private static final int ENOTDIR = 20;
  private static final int EINVAL = 22;

  private final String path;

  KeyFileException(
      int code,
      String operation,
      Key key,
      String path,
      Integer errno,
      Native.Cause failureCause) {
    super(code, operation, key, path == null ? null : problem(path, errno), errno, failureCause);
    this.path = path;
  }

  /** The key file's path, or null when the client did not know it. */
  public String path() {
    return path;
  }

  /** What is wrong with the key file at {@code path}, and what to do about it. */
  static String problem(String path, Integer errno) {
    String where = "envelope key file " + path + ": ";
    int number = errno == null ? 0 : errno;
    switch (number) {
      case ENOENT:
      case ENOTDIR:
        String named =
            Objects.equals(path, Native.defaultKeyFile()) ? "" : " --key-file " + path;
        return where + "no such file; make one with 'kvctl keyfile new --group korvelin" + named
            + "'";
      case EACCES:
      case EPERM:
        return where + "permission denied; run as root or join the group korvelin";
      case EINVAL:
        return where + "bad contents: not 32 hex digits and an optional line end";
      case 0:
        return where + "cannot be used";
      default:
        return where + Native.systemText(number);
    }
  }
}
