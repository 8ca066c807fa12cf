// Placeholder until the call road lands.
