// Filling an empty MTHostName from the site's ODBC data source.
#include "engine/sitedb/OdbcSource.h"

#include <gtest/gtest.h>

#include "TestRoot.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"

namespace {

class OdbcSourceTest : public ::testing::Test {
protected:
    void SetUp() override { store.Open(Locations::SettingsDb()); }
    TestRoot root;
    TSettingsStore store;
};

} // namespace

TEST_F(OdbcSourceTest, HostBeforeTheInstanceIsWrittenBack) {
    struct Case {
        const char* ini;
        const char* host;
    } const cases[] = {
        {"[ODBC Data Sources]\npaylonix = SQL Server\n\n[paylonix]\nDriver = FreeTDS\nServer = "
         "DBHOST\\SQLEXPRESS\n",
         "DBHOST"},
        {"[PAYLONIX]\nserver=db.site.example\n", "db.site.example"},
        {"[other]\nServer=wrong\\x\n[paylonix]\n; "
         "Server=commented\nDatabase=paylonix\nServer=10.1.2.3\\inst\\more\n",
         "10.1.2.3"},
        {"[other]\nServer=wrong\n", ""},
        {"[paylonix]\nServer=\\instance-only\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        // Without this deletion, the host written by the case before would count as configured and
        // be kept, as ConfiguredHostIsKept shows.
        store.DeleteKey("Settings", "MTHostName");
        root.write("/etc/odbc.ini", c.ini);
        EXPECT_EQ(FillHostFromOdbc(store), c.host);
        // An empty host is still written, so the value exists afterwards.
        EXPECT_TRUE(store.ValueExists("Settings", "MTHostName"));
        EXPECT_EQ(store.ReadString("Settings", "MTHostName", "unset"), c.host);
    }
}

TEST_F(OdbcSourceTest, ConfiguredHostIsKept) {
    root.write("/etc/odbc.ini", "[paylonix]\nServer=DBHOST\\SQLEXPRESS\n");
    store.WriteString("Settings", "MTHostName", "pg.site");
    EXPECT_EQ(FillHostFromOdbc(store), "pg.site");
    EXPECT_EQ(store.ReadString("Settings", "MTHostName", ""), "pg.site");
}

TEST_F(OdbcSourceTest, NoDataSourceWritesAnEmptyHost) {
    // No odbc.ini is written here, so no server is found.
    EXPECT_EQ(OdbcServer(), "");
    EXPECT_EQ(FillHostFromOdbc(store), "");
    EXPECT_TRUE(store.ValueExists("Settings", "MTHostName"));
    EXPECT_EQ(store.ReadString("Settings", "MTHostName", "unset"), "");
}
