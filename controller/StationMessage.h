// The 64-byte station message and its 65-byte USB transfer.
#pragma once
