/*
 * libkorvelin: the client library of the key service daemon.
 *
 * An application opens a client, names a hardware key by its serial number
 * and model, and runs an operation on it. The library builds the request
 * datagram, sends it to the daemon's socket, waits for the reply that belongs
 * to it and hands back the operation's output bytes and a result.
 *
 * Results. Every call returns an int:
 *   KORVELIN_OK (0)            the operation succeeded on the key
 *   KORVELIN_NO_KEY (20022)    the daemon answered, but no attached key with
 *                              that serial number and model carried out the
 *                              operation: the key is absent, the operation was
 *                              refused (range checks, wrong password, ...) or
 *                              failed on the key, or (enciphered requests)
 *                              the daemon could not decipher the request. The
 *                              daemon does not tell these apart.
 *   KORVELIN_REFUSED (-1)      the daemon does not serve the request kind
 *   KORVELIN_E_* (below -1)    the library's own failures
 * korvelin_strerror() gives a one-line English text for each of them.
 * After a 20022, korvelin_last_cause() tells why, when the daemon says so.
 *
 * Request kinds. By default requests go out in the plain kind (16), whose
 * fields are only scrambled. korvelin_set_envelope_key() and
 * korvelin_set_envelope_key_file() switch a client to the enciphered kind
 * (17), which protects each request and its reply with AES-128-GCM under a
 * key shared with the daemon (see README.md for what it does and does not
 * give).
 *
 * Transport. The daemon listens on a datagram socket and, newer ones, on a
 * stream socket too; a client may be opened on either, and the library
 * tells which it is when it connects. Each request uses a socket of its
 * own: a stream connection that carries the 1024-byte request and its
 * 1024-byte reply, or a datagram socket bound to an automatically chosen
 * abstract address and connected to the daemon's (so no other process can
 * send to it); either is closed after the reply. A reply is accepted only
 * when it echoes the request (see README.md), so a reply can never be taken
 * for another request's.
 *
 * Threading. A korvelin_client may be shared by any number of threads: the
 * settings are guarded by a mutex inside the client, and requests run
 * concurrently on their own sockets (the daemon serves them one at a time).
 * korvelin_close() must not race with other calls on the same client.
 *
 * Ownership. The client belongs to the caller from korvelin_open() to
 * korvelin_close(). The library keeps no pointer to any buffer passed in; all
 * output buffers are owned by the caller and must have the sizes stated.
 */
#ifndef KORVELIN_H
#define KORVELIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KORVELIN_API __attribute__((visibility("default")))
#else
#define KORVELIN_API
#endif

/* The version of this header; korvelin_version() gives the library's. */
#define KORVELIN_VERSION_MAJOR 0
#define KORVELIN_VERSION_MINOR 1
#define KORVELIN_VERSION_PATCH 0
#define KORVELIN_VERSION "0.1.0"

/* The daemon's sockets: the datagram socket, which every daemon has, and
 * the stream socket of newer daemons. korvelin_open() with a null path
 * takes the one that KORVELIN_DAEMON_ENV names, else the stream socket when
 * there is one, else the datagram socket. */
#define KORVELIN_DEFAULT_SOCKET "/var/run/korvelin/u.daemon"
#define KORVELIN_STREAM_SOCKET "/var/run/korvelin/u.stream"
/* The environment variable that names the daemon's socket for clients that
 * are given none, for example a socket forwarded from another machine. */
#define KORVELIN_DAEMON_ENV "KORVELIN_DAEMON"
/* The daemon's status socket (a stream socket; one JSON document per
 * connection). The library asks the one named "status" in the directory of
 * the request socket that the client was opened with. */
#define KORVELIN_STATUS_SOCKET "/var/run/korvelin/status"

/* The longest socket path in bytes that a Unix socket address holds. */
#define KORVELIN_SOCKET_PATH_MAX 107
/* How long a request waits for its reply unless told otherwise. The daemon
 * serves one request at a time, and a key that does not answer holds it up
 * for about a second per transfer, so this is generous on purpose. */
#define KORVELIN_DEFAULT_TIMEOUT_MS 10000
/* The longest timeout korvelin_set_timeout() takes (about 24.8 days). */
#define KORVELIN_MAX_TIMEOUT_MS 2147483647
/* Size of an operation's input data and of its output area. */
#define KORVELIN_DATA_SIZE 256
#define KORVELIN_OUTPUT_SIZE 256
/* Size of the key shared with the daemon for enciphered requests. */
#define KORVELIN_ENVELOPE_KEY_SIZE 16

/* Results. 0, 20022 and -1 come from the daemon; the others are the
 * library's own. */
enum korvelin_result {
  KORVELIN_OK = 0,
  KORVELIN_NO_KEY = 20022,
  KORVELIN_REFUSED = -1,
  KORVELIN_E_ARGUMENT = -2,   /* a null pointer, a length or a value out of range */
  KORVELIN_E_NO_DAEMON = -3,  /* no daemon listens on the socket path */
  KORVELIN_E_TIMEOUT = -4,    /* no reply within the timeout */
  KORVELIN_E_PERMISSION = -5, /* the socket may not be used by this user */
  KORVELIN_E_SYSTEM = -6,     /* another system call failed; errno tells which */
  KORVELIN_E_NO_MEMORY = -7,
  KORVELIN_E_KEY_FILE = -8,  /* envelope key file missing, unreadable or malformed; errno
                                tells which: ENOENT no such file, EACCES permission
                                denied, EINVAL not 32 hex digits, or the read's error */
  KORVELIN_E_BAD_REPLY = -9, /* the reply does not belong to the request or fails authentication */
  KORVELIN_E_RANDOM = -10,   /* the system's random source failed */
  KORVELIN_E_CRYPTO = -11    /* the cipher library failed */
};

/* Operation codes of the convenience calls. */
enum korvelin_op {
  KORVELIN_OP_CHECK = 1,
  KORVELIN_OP_READ = 2,
  KORVELIN_OP_WRITE = 3,
  KORVELIN_OP_COMPUTE = 4,
  KORVELIN_OP_READ_UPPER = 13,
  KORVELIN_OP_WRITE_UPPER = 14,
  KORVELIN_OP_HOST_QUERY = 60,
  KORVELIN_OP_HOST_CHECK = 61,
  KORVELIN_OP_HOST_CALL = 62,
  KORVELIN_OP_HOST_COMPUTE = 64
};

/* Names a key and carries the credentials that operations send to it. */
typedef struct korvelin_key {
  uint32_t serial;   /* the key's serial number */
  uint8_t model;     /* the key's model, 0..15 */
  uint32_t password; /* sent by read, write, host-check and host-call */
  uint8_t host_id;   /* sent by the host-identified operations and, on newer
                        keys, by read, write and compute */
} korvelin_key;

/* Every field of one request, for korvelin_run(). Fields an operation does
 * not use are sent as given and ignored by the daemon. */
typedef struct korvelin_request {
  uint8_t head[2]; /* carried to the daemon and echoed back; no key reads them */
  uint8_t op_code;
  uint8_t model;
  uint32_t serial;
  uint16_t addr;  /* address in the key's memory */
  uint16_t bytes; /* byte count */
  uint8_t data[KORVELIN_DATA_SIZE];
  uint32_t password;
  uint8_t host_id;
} korvelin_request;

typedef struct korvelin_client korvelin_client;

/* Sizes of the fields of korvelin_cause, terminating NUL included. */
#define KORVELIN_CAUSE_ID_SIZE 32
#define KORVELIN_CAUSE_TEXT_SIZE 256

/* Why the daemon answered 20022, as its status socket tells it. Both fields
 * are NUL-terminated UTF-8; both are empty when no cause is known. */
typedef struct korvelin_cause {
  /* A stable identifier, one of: "no-key" (no key with that serial number
   * and model attached), "open-failed" (the key could not be opened),
   * "refused" (the key refused the operation: a wrong password, or an
   * operation this key does not allow), "link-failed" (the link to the key
   * failed), "envelope-failed" (the enciphered request could not be
   * deciphered: the client's key file differs from the daemon's),
   * "key-file-refused" (the daemon's envelope key file is refused),
   * "usb-unavailable" (the daemon cannot list USB), "checks-refused" (the
   * daemon's checks refused the request before any key ran it), "denied"
   * (the daemon's access policy refuses this user this operation on this
   * key; the text names the rule). A newer daemon may name others. */
  char cause[KORVELIN_CAUSE_ID_SIZE];
  /* The daemon's sentence for it, for people (cut at a character boundary
   * when longer than the field). */
  char text[KORVELIN_CAUSE_TEXT_SIZE];
} korvelin_cause;

/* One line of text for a result (never null, static storage). */
KORVELIN_API const char* korvelin_strerror(int result);

/* The version of the library that is loaded, "MAJOR.MINOR.PATCH" (static
 * storage); compare with KORVELIN_VERSION, the header's. */
KORVELIN_API const char* korvelin_version(void);

/* Creates a client for the daemon at `socket_path`, its stream or its
 * datagram socket. A null path chooses here, once: the path in the
 * environment variable KORVELIN_DAEMON when it is set and not empty;
 * otherwise KORVELIN_STREAM_SOCKET when a socket is there; otherwise
 * KORVELIN_DEFAULT_SOCKET. The client sends plain requests with the default
 * timeout until told otherwise. Nothing is sent yet. Returns KORVELIN_OK and
 * the client in *client, or KORVELIN_E_ARGUMENT (null `client`, an empty
 * path or one longer than KORVELIN_SOCKET_PATH_MAX bytes, also when it came
 * from the environment) or KORVELIN_E_NO_MEMORY. */
KORVELIN_API int korvelin_open(korvelin_client** client, const char* socket_path);

/* Frees the client and wipes the envelope key it holds. Null is allowed. */
KORVELIN_API void korvelin_close(korvelin_client* client);

/* How long each request waits for its reply, in milliseconds: 1 to
 * KORVELIN_MAX_TIMEOUT_MS, or -1 to wait without a limit. Affects requests
 * started afterwards. */
KORVELIN_API int korvelin_set_timeout(korvelin_client* client, int timeout_ms);

/* Switches the client to enciphered requests under the given 16-byte key
 * (copied; the caller may wipe its copy). */
KORVELIN_API int korvelin_set_envelope_key(korvelin_client* client,
                                           const uint8_t key[KORVELIN_ENVELOPE_KEY_SIZE]);

/* Switches the client to enciphered requests under the key in the file at
 * `path` (null: the daemon's default key file): 32 hex digits and an optional
 * line end. The file is read once here, to report a missing or malformed file
 * at once (KORVELIN_E_KEY_FILE with errno telling why, the client is then
 * unchanged), and again for every request, so a new key takes effect as it
 * does in the daemon. `kvctl keyfile new` makes a key file. */
KORVELIN_API int korvelin_set_envelope_key_file(korvelin_client* client, const char* path);

/* The path of the daemon's default key file, as the library was built
 * (static storage): what korvelin_set_envelope_key_file() reads for a null
 * path. */
KORVELIN_API const char* korvelin_default_key_file(void);

/* Switches the client back to plain requests and wipes its envelope key. */
KORVELIN_API int korvelin_set_plain(korvelin_client* client);

/* Runs any operation with every field as given. On KORVELIN_OK `output`
 * (KORVELIN_OUTPUT_SIZE bytes) holds the operation's output area: the bytes
 * the operation wrote, zero elsewhere. On any other result it is all zero.
 * Sends one request and waits for its reply. */
KORVELIN_API int korvelin_run(korvelin_client* client, const korvelin_request* request,
                              uint8_t output[KORVELIN_OUTPUT_SIZE]);

/* Why the most recent request that this thread sent through `client` was
 * answered with KORVELIN_NO_KEY. After a 20022 the library asks the daemon's
 * status socket (KORVELIN_STATUS_SOCKET, beside the request socket) for the
 * caller's failure of that request: same user, request kind, serial number,
 * model and operation, recorded from a second before the request on. This
 * takes at most about a second more, and only after a 20022; a daemon
 * without the status socket, or one that does not answer on it, leaves the
 * cause unknown and changes nothing else.
 *
 * Fills *cause and returns KORVELIN_OK; both fields are empty when the last
 * request had another result, no cause was found, or this thread's last
 * request went through another client. KORVELIN_E_ARGUMENT for a null
 * pointer. The cause is kept per thread, so threads that share a client
 * each see their own. */
KORVELIN_API int korvelin_last_cause(const korvelin_client* client, korvelin_cause* cause);

/* Whether the daemon's checks would let operation `op_code` through for
 * `length` bytes (the request's byte count) at `addr` on the key with
 * serial number `serial` and model `model`, without sending anything. The
 * daemon answers a refused request with 20022, as it answers one for an
 * absent key; this call says which bound the request breaks:
 *   - a model above 15 (no key has one),
 *   - an operation code the daemon does not know,
 *   - a byte count above 65535, which the request cannot carry,
 *   - operation 2: 1 or more bytes, addr + length <= 200 (the free cells);
 *   - operation 3: 1 or more bytes within cells 0..199 or within the upper
 *     cells 248..255; keys with serial numbers up to 871438 have no upper
 *     cells;
 *   - operations 13 and 14: 1 or more bytes, addr + length <= 31744 (the
 *     window), and not on keys with serial numbers up to 871438, which have
 *     no window; at most 255 bytes for 13 and 256 for 14;
 *   - operation 4: 1..64 bytes; operation 25: at most 256; operation 64:
 *     exactly 16.
 * The bounds are the daemon's own, built into the library from the same
 * table. Returns KORVELIN_OK, with `why` set to "", when the daemon would
 * take the request; otherwise KORVELIN_E_ARGUMENT with one line of English
 * in `why` saying which bound, e.g. "addr + bytes must not exceed 200 (the
 * key's free cells)". `why` may be null when `why_size` is 0; a longer text
 * is cut to fit and always ends in a NUL. Any thread, no client needed. */
KORVELIN_API int korvelin_request_problem(uint8_t op_code, uint32_t serial, uint8_t model,
                                          uint16_t addr, size_t length, char* why, size_t why_size);

/* The convenience calls below each build one request from `key` (serial,
 * model, password, host id) and the arguments, run it as korvelin_run()
 * does, and copy the answer into the caller's buffer only on KORVELIN_OK.
 * A null pointer, a length outside the stated range or a request that
 * korvelin_request_problem() refuses gives KORVELIN_E_ARGUMENT before
 * anything is sent. */

/* Operation 1: does the key answer? KORVELIN_OK when it acknowledged. Only
 * serial and model of `key` are used. */
KORVELIN_API int korvelin_check(korvelin_client* client, const korvelin_key* key);

/* Operation 2 (korvelin_read) or 13 (korvelin_read_upper, the memory window
 * from address 1024 of the key, `addr` 0 being its first cell): reads
 * `length` (1..255) bytes at `addr` into `out`. The range must lie within
 * the key's memory: operation 2 addr + length <= 200; operation 13
 * addr + length <= 31744, and not on keys with serial numbers up to 871438,
 * which have no window. */
KORVELIN_API int korvelin_read(korvelin_client* client, const korvelin_key* key, uint16_t addr,
                               uint8_t* out, size_t length);
KORVELIN_API int korvelin_read_upper(korvelin_client* client, const korvelin_key* key,
                                     uint16_t addr, uint8_t* out, size_t length);

/* Operation 3 (korvelin_write) or 14 (korvelin_write_upper): writes `length`
 * (1..256) bytes of `data` at `addr`. Operation 3 writes cells 0..199 or
 * 248..255 (keys with serial numbers up to 871438: 0..199 only); operation
 * 14 the window as operation 13 reads it. A key does not acknowledge writes: a
 * write that the key refuses (a wrong password, for example) is still
 * reported as KORVELIN_OK. Read the cells back where that matters. */
KORVELIN_API int korvelin_write(korvelin_client* client, const korvelin_key* key, uint16_t addr,
                                const uint8_t* data, size_t length);
KORVELIN_API int korvelin_write_upper(korvelin_client* client, const korvelin_key* key,
                                      uint16_t addr, const uint8_t* data, size_t length);

/* Operation 4: sends `length` (1..64) bytes for the key to compute on; its
 * 32-bit answer goes to *answer. */
KORVELIN_API int korvelin_compute(korvelin_client* client, const korvelin_key* key,
                                  const uint8_t* input, size_t length, uint32_t* answer);

/* Operation 60: sends the host identifier; the key's 16-byte answer goes to
 * `out`. */
KORVELIN_API int korvelin_host_query(korvelin_client* client, const korvelin_key* key,
                                     uint8_t out[16]);

/* Operation 61: sends host identifier, password and 16 bytes; KORVELIN_OK
 * when the key accepted them (its status byte was 0). */
KORVELIN_API int korvelin_host_check(korvelin_client* client, const korvelin_key* key,
                                     const uint8_t data[16]);

/* Operation 62: sends host identifier, password, the two sub-code bytes and
 * `in_length` (0..252) input bytes; reads `out_length` (0..252) answer bytes
 * into `out` (may be null when `out_length` is 0). */
KORVELIN_API int korvelin_host_call(korvelin_client* client, const korvelin_key* key,
                                    const uint8_t subcode[2], const uint8_t* input,
                                    size_t in_length, uint8_t* out, size_t out_length);

/* Operation 64: sends host identifier and 16 bytes; the key's 4-byte answer
 * goes to `out`. */
KORVELIN_API int korvelin_host_compute(korvelin_client* client, const korvelin_key* key,
                                       const uint8_t data[16], uint8_t out[4]);

#ifdef __cplusplus
}
#endif

#endif /* KORVELIN_H */
