// The stdio transport lives here.
