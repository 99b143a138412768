//go:build e2e

package korvelin_test

// The examples of README.md, run against the daemon and the emulated keys
// (with e2e_test.go, under `ctest -R go_e2e`). TestReadmeShowsTheExamples
// checks that the README shows them as they are here.

import (
	"context"
	"errors"
	"fmt"
	"log"
	"time"

	"korvelin.example/korvelin"
)

// Check that a key answers, write to its memory and read it back.
func Example() {
	ctx := context.Background()
	client, err := korvelin.New("") // the daemon's default socket
	if err != nil {
		log.Fatal(err)
	}
	defer client.Close()

	key := korvelin.Key{Serial: 900000, Model: 3}
	if err := client.Check(ctx, key); err != nil {
		log.Fatal(err)
	}
	if err := client.Write(ctx, key, 16, []byte{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}); err != nil {
		log.Fatal(err)
	}
	data, err := client.Read(ctx, key, 16, 8)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("%x\n", data)
	// Output: 0011223344556677
}

// Let the key compute on some bytes; its answer is a 32-bit number.
func ExampleClient_Compute() {
	client, err := korvelin.New("")
	if err != nil {
		log.Fatal(err)
	}
	defer client.Close()

	answer, err := client.Compute(context.Background(), korvelin.Key{Serial: 900000, Model: 3},
		[]byte{0x00, 0x11, 0x22, 0x33})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("0x%08x\n", answer)
	// Output: 0x380897cb
}

// Ask a key who it is with the named query operations (korvelin.Queries
// lists them).
func ExampleClient_Query() {
	ctx := context.Background()
	client, err := korvelin.New("")
	if err != nil {
		log.Fatal(err)
	}
	defer client.Close()

	key := korvelin.Key{Serial: 900000, Model: 3}
	serial, err := client.Query(ctx, key, "serial")
	if err != nil {
		log.Fatal(err)
	}
	model, err := client.Query(ctx, key, "model")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("%x %d\n", serial, model[0])
	// Output: a0bb0d00 3
}

// Tell an absent key from other failures.
func Example_noKey() {
	client, err := korvelin.New("")
	if err != nil {
		log.Fatal(err)
	}
	defer client.Close()

	_, err = client.Read(context.Background(), korvelin.Key{Serial: 123456, Model: 3}, 16, 4)
	var failure *korvelin.Error
	if errors.Is(err, korvelin.ErrNoKey) && errors.As(err, &failure) {
		fmt.Println("no key:", failure.Op, failure.Key.Serial, failure.Code, failure.Cause)
	}
	// Output: no key: read 123456 20022 no-key
}

// Send enciphered requests under the key in the daemon's key file.
func ExampleClient_UseKeyFile() {
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	client, err := korvelin.New("")
	if err != nil {
		log.Fatal(err)
	}
	defer client.Close()
	if err := client.UseKeyFile(""); err != nil { // korvelin.DefaultKeyFile
		log.Fatal(err)
	}

	key := korvelin.Key{Serial: 900000, Model: 3}
	if err := client.WriteUpper(ctx, key, 100, []byte{0xc0, 0xff, 0xee}); err != nil {
		log.Fatal(err)
	}
	data, err := client.ReadUpper(ctx, key, 100, 3)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("%x\n", data)
	// Output: c0ffee
}
