// The page's lint: one layer check, no style rules. Only src/native talks to the host
// (window.__KARVESSA__ and the calling code in src/native/bridge.ts); everything else goes through
// the typed functions that src/native/index.ts gives. The test fakes in src/test stand in for the
// host itself and may install it.
import tsParser from '@typescript-eslint/parser';

const NOT_NATIVE_FILES =
  "Only src/native talks to the host: import what src/native/index.ts gives (from '…/native'), not src/native's own files.";
const NOT_THE_BRIDGE =
  "Only src/native talks to the host bridge: use the typed functions that src/native/index.ts gives (from '…/native').";

export default [
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: {
      parser: tsParser,
      sourceType: 'module',
    },
    // A layer check that a comment could switch off would check nothing.
    linterOptions: { noInlineConfig: true },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/native/**', 'src/test/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [{ group: ['**/native/*'], message: NOT_NATIVE_FILES }],
        },
      ],
      'no-restricted-properties': ['error', { property: '__KARVESSA__', message: NOT_THE_BRIDGE }],
      'no-restricted-globals': ['error', { name: '__KARVESSA__', message: NOT_THE_BRIDGE }],
      'no-restricted-syntax': [
        'error',
        // import('../native/bridge'): the same as its static form.
        { selector: 'ImportExpression[source.value=/(^|\\/)native\\/./]', message: NOT_NATIVE_FILES },
      ],
    },
  },
];
