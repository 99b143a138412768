// Run by package-test.sh, built against the sources that golang-korvelin-dev
// installed: checks, writes and reads back the emulated key 900000 (model 3)
// in the plain and the enciphered request kind, and expects ErrNoKey for an
// absent key.
//
//	package_check SOCKET
package main

import (
	"bytes"
	"context"
	"errors"
	"fmt"
	"os"
	"time"

	"korvelin.example/korvelin"
)

func check(socket string, enciphered bool, first byte) error {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	client, err := korvelin.New(socket)
	if err != nil {
		return err
	}
	defer client.Close()
	if enciphered {
		if err := client.UseKeyFile(""); err != nil {
			return err
		}
	}
	key := korvelin.Key{Serial: 900000, Model: 3}
	if err := client.Check(ctx, key); err != nil {
		return err
	}
	data := []byte{first, 0x5A, 0xA5, 0x0F}
	if err := client.Write(ctx, key, 48, data); err != nil {
		return err
	}
	back, err := client.Read(ctx, key, 48, 4)
	if err != nil {
		return err
	}
	if !bytes.Equal(back, data) {
		return fmt.Errorf("read back %x, wrote %x", back, data)
	}
	if err := client.Check(ctx, korvelin.Key{Serial: 912345, Model: 3}); !errors.Is(err, korvelin.ErrNoKey) {
		return fmt.Errorf("an absent key gave %v", err)
	}
	return nil
}

func main() {
	for _, kind := range []struct {
		name       string
		enciphered bool
		first      byte
	}{{"plain", false, 0x35}, {"enciphered", true, 0x46}} {
		if err := check(os.Args[1], kind.enciphered, kind.first); err != nil {
			fmt.Fprintf(os.Stderr, "package_check.go: %s: %v\n", kind.name, err)
			os.Exit(1)
		}
		fmt.Printf("go %s: check, write, read back, absent key ok\n", kind.name)
	}
}
