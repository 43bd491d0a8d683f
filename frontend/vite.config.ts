/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The native build embeds dist/ as a table keyed by path: "/index.html",
// "/brand-icon.png", "/assets/index-<hash>.js", "/assets/index-<hash>.css" and
// "/assets/inter-<subset>-<weight>-normal-<hash>.<woff|woff2>". Keep one script,
// one style sheet and every font as a file of its own.
export default defineConfig({
  base: '/',
  plugins: [react()],
  server: {
    port: 1420,
    strictPort: true,
  },
  preview: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    css: false,
    env: {
      VITE_API_BASE: 'https://api.karvessa.test/v1',
      VITE_SITE_BASE: 'https://karvessavpn.com',
    },
  },
});
