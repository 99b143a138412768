package korvelin

import "fmt"

// What the daemon's operation checks allow. The daemon answers a request
// outside them with 20022, as it answers one for an absent key, so the
// client refuses it before sending, with ErrInvalidArgument and a detail
// that names the bound, as the C library and the other clients do. The
// numbers are the daemon's own (key/protocol/wire_format.h in the project's sources;
// a unit test compares them).
const (
	maxModel             = 15     // Key.Model: 0..15
	maxSequentialAnswers = 255    // Read, ReadUpper: 1..255 bytes
	maxComputeBytes      = 64     // Compute: 1..64 bytes
	hostComputeBytes     = 16     // HostCheck, HostCompute: exactly 16 bytes
	maxHostLength        = 252    // HostCall: 0..252 bytes in and out
	lowCellLimit         = 200    // Read, Write: addr + length within the free cells
	upperCellsStart      = 248    // Write: or within the upper cells 248..255
	cellLimit            = 256    // one past the last upper cell
	windowLimit          = 0x7C00 // ReadUpper, WriteUpper: addr + length within the window
	lastRestrictedSerial = 871438 // keys up to it: no upper cells, no window
)

// memoryRangeProblem says why the daemon would refuse length bytes at addr
// for the memory operation op ("read", "write", "read_upper" or
// "write_upper") on the key with the given serial number; "" when it would
// not. The length's own range is checked by the caller.
func memoryRangeProblem(op string, serial uint32, addr uint16, length int) string {
	end := int(addr) + length
	restricted := serial <= lastRestrictedSerial
	switch op {
	case "read":
		if end > lowCellLimit {
			return fmt.Sprintf("addr + length must not exceed %d (the key's free cells)", lowCellLimit)
		}
	case "write":
		switch {
		case end <= lowCellLimit:
		case restricted:
			return fmt.Sprintf("addr + length must not exceed %d (keys up to serial %d have no upper cells)",
				lowCellLimit, lastRestrictedSerial)
		case int(addr) < upperCellsStart || end > cellLimit:
			return fmt.Sprintf("the range must end within cells 0..%d or lie within cells %d..%d",
				lowCellLimit-1, upperCellsStart, cellLimit-1)
		}
	case "read_upper", "write_upper":
		if restricted {
			return fmt.Sprintf("keys up to serial %d have no upper memory window", lastRestrictedSerial)
		}
		if end > windowLimit {
			return fmt.Sprintf("addr + length must not exceed %d (the window's size)", windowLimit)
		}
	}
	return ""
}
