// The package version; pyproject.toml reads it from here and the module exports it.
#pragma once

#define ONDREL_VERSION "0.5.2"
