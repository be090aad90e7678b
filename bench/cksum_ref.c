/* Reference for vfs.file.cksum: the POSIX cksum CRC with the byte-at-a-time
 * table loop, over 16384-byte reads, then the length octets; prints the
 * checksum.
 *
 *   ref_cksum_ref file
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	static unsigned char buf[16384];
	uint32_t table[256], crc = 0;
	uint64_t length = 0;
	ssize_t n;
	int fd;

	if (2 != argc || -1 == (fd = open(argv[1], O_RDONLY)))
		return 2;

	for (uint32_t i = 0; i < 256; i++)
	{
		uint32_t c = i << 24;

		for (int bit = 0; bit < 8; bit++)
			c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;

		table[i] = c;
	}

	while (0 < (n = read(fd, buf, sizeof(buf))))
	{
		length += (uint64_t)n;

		for (ssize_t i = 0; i < n; i++)
			crc = (crc << 8) ^ table[((crc >> 24) ^ buf[i]) & 0xFF];
	}

	if (0 > n)
		return 2;

	for (; 0 != length; length >>= 8)
		crc = (crc << 8) ^ table[((crc >> 24) ^ (length & 0xFF)) & 0xFF];

	printf("%u\n", (unsigned int)~crc);
	close(fd);

	return 0;
}
