package org.korvelin;

import java.io.Serializable;

/**
 * Names a key and carries the credentials that operations send to it. Immutable; values outside
 * the fields' ranges throw {@link InvalidArgumentException}.
 *
 * @param serial the key's serial number, 0..4294967295
 * @param model the key's model, 0..15
 * @param password sent by read, write, host check and host call, 0..4294967295
 * @param hostId sent by the host operations and, on newer keys, by read, write and compute, 0..255
 */
public record Key(long serial, int model, long password, int hostId) implements Serializable {
  /** Checks every field. */
  public Key {
    Client.checkRange(serial, 0, 0xFFFF_FFFFL, "Key.serial", null, null);
    Client.checkRange(model, 0, 15, "Key.model", null, null);
    Client.checkRange(password, 0, 0xFFFF_FFFFL, "Key.password", null, null);
    Client.checkRange(hostId, 0, 255, "Key.hostId", null, null);
  }

  /** A key with password 0 and host identifier 0. */
  public Key(long serial, int model) {
    this(serial, model, 0, 0);
  }

  /** The same key with another password. */
  public Key withPassword(long password) {
    return new Key(serial, model, password, hostId);
  }

  /** The same key with another host identifier. */
  public Key withHostId(int hostId) {
    return new Key(serial, model, password, hostId);
  }

  Native.KeyStruct toStruct() {
    Native.KeyStruct struct = new Native.KeyStruct();
    struct.serial = (int) serial;
    struct.model = (byte) model;
    struct.password = (int) password;
    struct.hostId = (byte) hostId;
    return struct;
  }
}
