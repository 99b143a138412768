package korvelin

import (
	"os"
	"regexp"
	"strings"
	"testing"
)

// The README's examples are the bodies of the Example functions that the
// end-to-end test runs against the daemon, so that it never shows code that
// was not run.
func TestReadmeShowsTheExamples(t *testing.T) {
	readme, err := os.ReadFile("README.md")
	if err != nil {
		t.Fatal(err)
	}
	examples, err := os.ReadFile("example_test.go")
	if err != nil {
		t.Fatal(err)
	}
	blocks := regexp.MustCompile("(?ms)^```go\n(.*?)^```$").FindAllStringSubmatch(string(readme), -1)
	bodies := regexp.MustCompile("(?ms)^func Example[^\n]*\n(.*?)\t// Output:").FindAllStringSubmatch(string(examples), -1)
	if len(blocks) < 5 || len(blocks) != len(bodies) {
		t.Fatalf("%d examples in README.md, %d in example_test.go", len(blocks), len(bodies))
	}
	for i, block := range blocks {
		body := strings.ReplaceAll("\n"+bodies[i][1], "\n\t", "\n")[1:]
		if block[1] != body {
			t.Errorf("README example %d is not Example %d:\n%s\nexample_test.go:\n%s", i+1, i+1, block[1], body)
		}
	}
}
