// Placeholder translation unit for a library that has no generated sources yet.
