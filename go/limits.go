package korvelin

import "fmt"

// What the daemon's operation checks allow. The daemon answers a request
// outside them with 20022, as it answers one for an absent key, so the
// client refuses it before sending, with ErrInvalidArgument and a detail
// that names the bound, as the C library and the other clients do. The
// bounds and each operation's rule are in rules_generated.go, which
// korvelin-rules-gen writes from the tables the daemon checks with.

// findRequestRule returns the daemon's rule for operation code op; nil for
// a code that the daemon does not know.
func findRequestRule(op uint8) *requestRule {
	for i := range requestRules {
		if requestRules[i].op == op {
			return &requestRules[i]
		}
	}
	return nil
}

// countBounds returns the byte counts that the daemon takes for operation
// code op, which must be one whose rule bounds them.
func countBounds(op uint8) (low, high int) {
	rule := findRequestRule(op)
	return rule.minCount, rule.maxCount
}

// memoryRangeProblem says why the daemon would refuse length bytes at addr
// for the memory operation opCode on the key with the given serial number;
// "" when it would not. The length's own range is checked by the caller.
func memoryRangeProblem(opCode uint8, serial uint32, addr uint16, length int) string {
	rule := findRequestRule(opCode)
	if rule == nil {
		return ""
	}
	end := int(addr) + length
	restricted := serial <= lastRestrictedSerial
	switch rule.address {
	case addressLowCells:
		if end > lowCellLimit {
			return fmt.Sprintf("addr + length must not exceed %d (the key's free cells)", lowCellLimit)
		}
	case addressCells:
		switch {
		case end <= lowCellLimit:
		case restricted:
			return fmt.Sprintf("addr + length must not exceed %d (keys up to serial %d have no upper cells)",
				lowCellLimit, lastRestrictedSerial)
		case int(addr) < upperCellsStart || end > cellLimit:
			return fmt.Sprintf("the range must end within cells 0..%d or lie within cells %d..%d",
				lowCellLimit-1, upperCellsStart, cellLimit-1)
		}
	case addressWindow:
		if restricted {
			return fmt.Sprintf("keys up to serial %d have no upper memory window", lastRestrictedSerial)
		}
		if end > windowLimit {
			return fmt.Sprintf("addr + length must not exceed %d (the window's size)", windowLimit)
		}
	}
	return ""
}
