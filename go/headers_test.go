package korvelin

import (
	"go/ast"
	"go/parser"
	"go/token"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"testing"
)

// The client restates numbers of the C headers; these tests hold them to
// the headers of the sources that the module sits in (go/).

func readSource(t *testing.T, path string) string {
	t.Helper()
	text, err := os.ReadFile(filepath.Join("..", filepath.FromSlash(path)))
	if err != nil {
		t.Fatal(err)
	}
	return string(text)
}

func TestBoundsAreTheDaemons(t *testing.T) {
	wire := readSource(t, "key/protocol/wire_format.h")
	for name, value := range map[string]int{
		"kMaxModel":             maxModel,
		"kMaxSequentialAnswers": maxSequentialAnswers,
		"kMaxComputeBytes":      maxComputeBytes,
		"kHostComputeBytes":     hostComputeBytes,
		"kMaxHostLength":        maxHostLength,
		"kLowCellLimit":         lowCellLimit,
		"kUpperCellsStart":      upperCellsStart,
		"kCellLimit":            cellLimit,
		"kWindowLimit":          windowLimit,
		"kLastRestrictedSerial": lastRestrictedSerial,
		"kDataSize":             dataSize,
		"kOutputSize":           OutputSize,
	} {
		match := regexp.MustCompile(`\b` + name + `\s*=\s*(0x[0-9A-Fa-f]+|\d+);`).FindStringSubmatch(wire)
		if match == nil {
			t.Errorf("no %s in key/protocol/wire_format.h", name)
			continue
		}
		if want, _ := strconv.ParseInt(match[1], 0, 64); int64(value) != want {
			t.Errorf("%s is %d here, %d in key/protocol/wire_format.h", name, value, want)
		}
	}
}

func TestSocketNamesAreTheLibrarys(t *testing.T) {
	header := readSource(t, "client/korvelin.h")
	for name, value := range map[string]string{
		"KORVELIN_DEFAULT_SOCKET": DefaultSocket,
		"KORVELIN_STREAM_SOCKET":  StreamSocket,
		"KORVELIN_DAEMON_ENV":     DaemonEnv,
	} {
		if !strings.Contains(header, "#define "+name+" \""+value+"\"\n") {
			t.Errorf("client/korvelin.h does not define %s as %q", name, value)
		}
	}
}

// Every result of enum korvelin_result has its Code constant with the same
// value, and there is no Code constant that the header lacks.
func TestResultCodesAreTheLibrarys(t *testing.T) {
	enum := regexp.MustCompile(`(?s)enum korvelin_result \{(.*?)\};`).FindStringSubmatch(readSource(t, "client/korvelin.h"))
	if enum == nil {
		t.Fatal("no enum korvelin_result in client/korvelin.h")
	}
	header := map[string]int{}
	for _, match := range regexp.MustCompile(`\bKORVELIN_(\w+)\s*=\s*(-?\d+)`).FindAllStringSubmatch(enum[1], -1) {
		header[match[1]], _ = strconv.Atoi(match[2])
	}
	type code struct {
		name  string
		value int
	}
	here := map[string]code{ // by the header's name without KORVELIN_
		"OK":           {"CodeOK", CodeOK},
		"NO_KEY":       {"CodeNoKey", CodeNoKey},
		"REFUSED":      {"CodeUnknownKind", CodeUnknownKind},
		"E_ARGUMENT":   {"CodeArgument", CodeArgument},
		"E_NO_DAEMON":  {"CodeNoDaemon", CodeNoDaemon},
		"E_TIMEOUT":    {"CodeTimeout", CodeTimeout},
		"E_PERMISSION": {"CodePermission", CodePermission},
		"E_SYSTEM":     {"CodeSystem", CodeSystem},
		"E_NO_MEMORY":  {"CodeNoMemory", CodeNoMemory},
		"E_KEY_FILE":   {"CodeKeyFile", CodeKeyFile},
		"E_BAD_REPLY":  {"CodeBadReply", CodeBadReply},
		"E_RANDOM":     {"CodeRandom", CodeRandom},
		"E_CRYPTO":     {"CodeCrypto", CodeCrypto},
	}
	for name, value := range header {
		c, ok := here[name]
		if !ok {
			t.Errorf("KORVELIN_%s (%d) has no Code constant here", name, value)
		} else if c.value != value {
			t.Errorf("%s is %d, KORVELIN_%s %d", c.name, c.value, name, value)
		}
	}
	named := map[string]bool{}
	for name, c := range here {
		named[c.name] = true
		if _, ok := header[name]; !ok {
			t.Errorf("%s (%d): client/korvelin.h has no KORVELIN_%s", c.name, c.value, name)
		}
	}
	// A Code constant added to the package without the header's.
	for _, name := range codeConstants(t) {
		if !named[name] {
			t.Errorf("%s is no result of client/korvelin.h", name)
		}
	}
}

// codeConstants lists the package's constants named Code*.
func codeConstants(t *testing.T) []string {
	t.Helper()
	files := token.NewFileSet()
	notTests := func(info os.FileInfo) bool { return !strings.HasSuffix(info.Name(), "_test.go") }
	packages, err := parser.ParseDir(files, ".", notTests, 0)
	if err != nil {
		t.Fatal(err)
	}
	var names []string
	for _, file := range packages["korvelin"].Files {
		for _, decl := range file.Decls {
			if gen, ok := decl.(*ast.GenDecl); ok && gen.Tok == token.CONST {
				for _, values := range gen.Specs {
					for _, ident := range values.(*ast.ValueSpec).Names {
						if strings.HasPrefix(ident.Name, "Code") {
							names = append(names, ident.Name)
						}
					}
				}
			}
		}
	}
	if len(names) == 0 {
		t.Fatal("no Code constants found in the package's sources")
	}
	return names
}
