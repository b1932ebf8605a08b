self.polyfill = 1;
