// Lints what the pages run: web/app.js (the join of web/app/*.js) as one
// classic script, and pet.js and sticky.js as scripts of their own.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['web/app.js', 'web/pet.js', 'web/sticky.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'no-undef': 'error',
      'no-redeclare': ['error', { builtinGlobals: true }],
      'no-unused-vars': ['error', { vars: 'all', args: 'none', caughtErrors: 'none' }],
    },
  },
];
