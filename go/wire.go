package korvelin

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"encoding/binary"
)

// The request datagram, as the protocol reference (client/README.md in the
// project's sources) gives it field by field. All integers little-endian.
const (
	datagramSize   = 1024
	kindPlain      = 16
	kindEnvelope   = 17
	blockOffset    = 4 // the request block follows the 4-byte kind
	resultNoKey    = 20022
	resultUnknown  = -1
	dataSize       = 256
	OutputSize     = 256 // size of an operation's output area
	EnvelopeKeyLen = 16  // size of the key shared with the daemon

	// Plain kind (16): the 544-byte block.
	plainBlockSize    = 544
	plainImageSize    = 280 // request image, echoed by every reply
	plainReplyOffset  = 280
	plainResultOffset = 284
	plainOutputOffset = 288
	maskConstant      = 0x74666557

	// Enciphered kind (17): the 592-byte block.
	envelopeBlockSize = 592
	recordSize        = 288
	nonceSize         = 12
	requestTagOffset  = 300
	requestTagSize    = 16
	replyOffset       = 304 // bytes before it are echoed by every reply
	replySealedSize   = 275
	replyTagSize      = 12
	replyNonceBit     = 0x80
	outRecordOpCode   = 6
	outRecordResult   = 11
	outRecordOutput   = 19
	inRecordOpCode    = 2
	inRecordModel     = 7
	inRecordSerial    = 8
	inRecordAddr      = 16
	inRecordCount     = 18
	inRecordData      = 24
	inRecordPassword  = 280
	inRecordHostID    = 284
	outRecordMagic0   = 0x4D
	outRecordMagic1   = 0x48
)

// request holds every field of one request.
type request struct {
	head     [2]byte
	opCode   uint8
	model    uint8
	serial   uint32
	addr     uint16
	count    uint16
	data     [dataSize]byte
	password uint32
	hostID   uint8
}

// buildPlain writes the 1024-byte datagram of the plain kind: the request
// image with its fields scrambled by the mask of seed, the reply part zero.
func buildPlain(r *request, seed uint32, body []byte) {
	le := binary.LittleEndian
	le.PutUint32(body[0:], kindPlain)
	b := body[blockOffset : blockOffset+plainBlockSize]
	mask := seed + maskConstant
	m := [4]byte{}
	le.PutUint32(m[:], mask)
	b[0], b[1], b[2], b[3] = r.head[0], r.head[1], r.opCode, r.model
	le.PutUint32(b[4:], r.serial)
	le.PutUint32(b[8:], seed)
	le.PutUint16(b[12:], r.addr^uint16(mask))
	le.PutUint16(b[14:], r.count^uint16(mask))
	for i := 0; i < dataSize; i++ {
		b[16+i] = r.data[i] ^ m[i%4]
	}
	le.PutUint32(b[272:], r.password^mask)
	b[276] = r.hostID ^ uint8(mask)
}

// readPlain checks a successful plain reply to requestBody and returns the
// unscrambled output area, or false when the reply is not the request's.
func readPlain(requestBody, reply []byte) ([]byte, bool) {
	req := requestBody[blockOffset:]
	rep := reply[blockOffset:]
	if !bytes.Equal(rep[:plainImageSize], req[:plainImageSize]) ||
		!bytes.Equal(rep[plainReplyOffset:plainReplyOffset+3], req[:3]) ||
		binary.LittleEndian.Uint32(rep[plainResultOffset:]) != 0 {
		return nil, false
	}
	var m [4]byte
	copy(m[:], req[8:12])
	binary.LittleEndian.PutUint32(m[:], binary.LittleEndian.Uint32(m[:])+maskConstant)
	output := make([]byte, OutputSize)
	for i := range output {
		output[i] = rep[plainOutputOffset+i] ^ m[i%4]
	}
	return output, true
}

// inRecord is the 288-byte clear request record of the enciphered kind.
func inRecord(r *request) []byte {
	le := binary.LittleEndian
	rec := make([]byte, recordSize)
	rec[0], rec[1], rec[inRecordOpCode], rec[inRecordModel] = r.head[0], r.head[1], r.opCode, r.model
	le.PutUint32(rec[inRecordSerial:], r.serial)
	le.PutUint16(rec[inRecordAddr:], r.addr)
	le.PutUint16(rec[inRecordCount:], r.count)
	copy(rec[inRecordData:], r.data[:])
	le.PutUint32(rec[inRecordPassword:], r.password)
	rec[inRecordHostID] = r.hostID
	return rec
}

// buildEnvelope writes the 1024-byte datagram of the enciphered kind: the
// nonce (bit 7 of byte 0 clear), the sealed record and its 16-byte tag.
func buildEnvelope(r *request, key, nonce []byte, body []byte) error {
	block, err := aes.NewCipher(key)
	if err != nil {
		return err
	}
	gcm, err := cipher.NewGCM(block)
	if err != nil {
		return err
	}
	binary.LittleEndian.PutUint32(body[0:], kindEnvelope)
	b := body[blockOffset : blockOffset+envelopeBlockSize]
	copy(b[:nonceSize], nonce)
	rec := inRecord(r)
	sealed := gcm.Seal(b[nonceSize:nonceSize], b[:nonceSize], rec, nil)
	wipe(rec)
	if len(sealed) != recordSize+requestTagSize {
		return errCrypto
	}
	return nil
}

// readEnvelope checks a successful enciphered reply to requestBody, a
// request for opCode, and returns the output area of its record.
func readEnvelope(key []byte, requestBody, reply []byte, opCode uint8) ([]byte, bool, error) {
	req := requestBody[blockOffset:]
	rep := reply[blockOffset:]
	if !bytes.Equal(rep[:replyOffset], req[:replyOffset]) {
		return nil, false, nil
	}
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, false, err
	}
	gcm, err := cipher.NewGCMWithTagSize(block, replyTagSize)
	if err != nil {
		return nil, false, err
	}
	var nonce [nonceSize]byte
	copy(nonce[:], req[:nonceSize])
	nonce[0] |= replyNonceBit
	sealed := rep[replyOffset : replyOffset+replySealedSize+replyTagSize]
	rec, err := gcm.Open(nil, nonce[:], sealed, nil)
	if err != nil {
		return nil, false, nil
	}
	defer wipe(rec)
	if rec[0] != outRecordMagic0 || rec[1] != outRecordMagic1 || rec[outRecordOpCode] != opCode ||
		binary.LittleEndian.Uint32(rec[outRecordResult:]) != 0 {
		return nil, false, nil
	}
	output := make([]byte, OutputSize)
	copy(output, rec[outRecordOutput:outRecordOutput+OutputSize])
	return output, true, nil
}

// echoes reports whether a failure reply carries the request block back as
// the daemon sends it: unchanged in its first n bytes.
func echoes(requestBody, reply []byte, n int) bool {
	return bytes.Equal(reply[blockOffset:blockOffset+n], requestBody[blockOffset:blockOffset+n])
}

func wipe(b []byte) {
	for i := range b {
		b[i] = 0
	}
}
