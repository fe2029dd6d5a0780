// The store's file system: the interface and the operating system's implementation.
#pragma once

#include "lk/store/fs/errors.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/fs/store_fs.hpp"
