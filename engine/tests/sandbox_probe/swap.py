# Swaps the names A and B (a folder and a link) in the working folder as
# fast as it can, as one atomic exchange each time, and notes every
# thousandth swap in .swaps-A: python3 swap.py A B
import ctypes, sys

libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = sys.argv[1].encode(), sys.argv[2].encode()
swaps = 0
while True:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
        swaps += 1
        if swaps % 1000 == 0:
            with open(".swaps-" + sys.argv[1], "w") as f:
                f.write(str(swaps))
