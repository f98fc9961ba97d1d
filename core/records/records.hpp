#pragma once

// Every shared record in one include.

#include "core/records/account.hpp"
#include "core/records/errors.hpp"
#include "core/records/frame.hpp"
#include "core/records/identity.hpp"
#include "core/records/json.hpp"
#include "core/records/product.hpp"
#include "core/records/protocol.hpp"
#include "core/records/settings.hpp"
#include "core/records/split_tunnel.hpp"
#include "core/records/uuid.hpp"
