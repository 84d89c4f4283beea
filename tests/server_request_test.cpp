#include <gtest/gtest.h>

#include "server.h"

TEST(Placeholder, Replies) {
  CorvaneServer server(0);
  EXPECT_EQ(server.processRequest("{\"id\":7,\"method\":\"Logger_Init\",\"params\":{}}\n"),
            "{\"id\":7,\"result\":\"success\"}\n");
}
